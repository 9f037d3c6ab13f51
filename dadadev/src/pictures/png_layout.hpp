#pragma once
// A PNG file's blocks, followed as its cleartext is read in order: each
// block's length and type before it and its CRC-32 after it. Most encoders
// write the image data in blocks of one size, so the headers of the blocks
// to come are known cleartext at predictable offsets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "plain_reader.hpp"

namespace dadadev::detail {

/// Cleartext a layout predicts at a file offset.
struct PredictedBytes {
  std::uint64_t offset = 0;
  Bytes bytes;
};

class PngLayout {
 public:
  enum class Where : std::uint8_t { header, picture_data, ended, broken };
  /// Reads the next bytes of the file, in order from its first byte.
  void read(std::span<const std::uint8_t> plain);
  [[nodiscard]] Where where() const noexcept;
  [[nodiscard]] std::uint64_t offset() const noexcept;
  [[nodiscard]] const std::string& problem() const noexcept;
  /// The cleartext of the image-data block headers in [begin, end) if every
  /// block from here on keeps the length of the last full one read (the last
  /// block of the image may be shorter; the prediction stops at the file's
  /// size). Empty when nothing can be predicted.
  [[nodiscard]] std::vector<PredictedBytes> predicted_headers(std::uint64_t begin, std::uint64_t end,
                                                              std::uint64_t file_size) const;
};

/// A chunk's cycle from predicted cleartext: `encrypted` is the chunk's
/// encrypted bytes, starting at file offset `chunk_begin`. Empty unless every
/// position is covered and every prediction agrees.
struct PngCycle {
  std::optional<Bytes> cycle;
  std::size_t positions_covered = 0;
  std::size_t conflicts = 0;
};
[[nodiscard]] PngCycle cycle_from_predictions(std::span<const std::uint8_t> encrypted, std::uint64_t chunk_begin,
                                              const std::vector<PredictedBytes>& predicted);

struct PngCheck {
  enum class Verdict : std::uint8_t { clean, damaged };
  Verdict verdict = Verdict::damaged;
  std::string message;
  std::uint64_t blocks_checked = 0;  ///< image-data blocks whose CRC held
  bool image_ended = false;
};
/// Every block wholly inside [0, prefix_end) keeps its CRC-32, the image
/// data inflates with no error up to `prefix_end`, and where the stream ends
/// inside it, its Adler-32 holds.
[[nodiscard]] PngCheck check_png_prefix(const PlainReader& read, std::uint64_t prefix_end);

}  // namespace dadadev::detail
