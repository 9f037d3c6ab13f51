#pragma once
// Where a JPEG file's entropy-coded picture data lies, followed as its
// cleartext is read in order: markers and their segments, frame and scan
// headers, restart markers, and the end of the image. Only the bytes it
// names as picture data may feed an estimate of a cycle; metadata, embedded
// thumbnails and whatever follows the end of the image never do.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "plain_reader.hpp"

namespace dadadev::detail {

class JpegLayout {
 public:
  /// What the next byte to read is.
  enum class Where : std::uint8_t {
    header,        ///< markers and segments before or between scans
    picture_data,  ///< entropy-coded data of a scan
    ended,         ///< past the end-of-image marker: nothing more is picture data
    broken,        ///< not a JPEG, or a structure no decoder would accept (see problem())
  };

  /// Reads the next bytes of the file, in order from its first byte. Appends
  /// to `picture` (when given) the ranges, as file offsets, of the bytes read
  /// that are entropy-coded data: restart markers included, the marker that
  /// ends a scan excluded.
  void read(std::span<const std::uint8_t> plain, std::vector<ByteRange>* picture = nullptr);

  [[nodiscard]] Where where() const noexcept;
  [[nodiscard]] std::uint64_t offset() const noexcept;  ///< bytes read so far
  /// The scan under way may hold restart markers (a restart interval is set).
  [[nodiscard]] bool restart_markers() const noexcept;
  [[nodiscard]] bool progressive() const noexcept;
  [[nodiscard]] const std::string& problem() const noexcept;
  // Small and copyable: a copy tries a candidate's cleartext while the
  // original stays at the last proved byte.
};

}  // namespace dadadev::detail
