#pragma once
// Where a JPEG file's entropy-coded picture data lies, followed as its
// cleartext is read in order: markers and their segments, frame and scan
// headers, restart markers, and the end of the image. Only the bytes it
// names as picture data may feed an estimate of a cycle; metadata, embedded
// thumbnails and whatever follows the end of the image never do.

#include <array>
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
  /// ends a scan excluded. Ranges come in file order and never touch; 0xFF
  /// bytes at the end of one piece are held back until the next piece tells
  /// whether a marker begins there, so a range may begin in an earlier piece.
  void read(std::span<const std::uint8_t> plain, std::vector<ByteRange>* picture = nullptr);

  [[nodiscard]] Where where() const noexcept;
  [[nodiscard]] std::uint64_t offset() const noexcept;  ///< bytes read so far
  /// The scan under way may hold restart markers (a restart interval is set).
  [[nodiscard]] bool restart_markers() const noexcept;
  [[nodiscard]] bool progressive() const noexcept;
  [[nodiscard]] const std::string& problem() const noexcept;
  // Small and copyable: a copy tries a candidate's cleartext while the
  // original stays at the last proved byte.

 private:
  enum class State : std::uint8_t {
    soi_ff,       // the file's first byte
    soi_d8,       // its second
    marker_ff,    // the 0xFF of the next marker
    marker_code,  // the code after it (more 0xFF are fill)
    length_high,
    length_low,
    segment,      // a segment's body
    entropy,      // a scan's data
    entropy_ff,   // a scan's data, after 0xFF: stuffing, restart, fill or a marker
    ended,
    broken,
  };
  // Frame and scan headers and the restart interval are kept whole to be
  // checked at their end; the largest, a frame of the most components a
  // decoder takes, is 6 + 3 * 10 bytes.
  static constexpr std::size_t kMaxComponents = 10;
  static constexpr std::size_t kHeldSize = 6 + 3 * kMaxComponents;

  void marker(std::uint8_t code, std::uint64_t at);
  void segment_begins(std::uint64_t at);
  void segment_byte(std::uint8_t byte, std::uint64_t at);
  void segment_ends(std::uint64_t at);
  void frame_header(std::uint64_t at);
  void scan_header(std::uint64_t at);
  void fail(std::uint64_t at, const char* what);
  void append(std::vector<ByteRange>* picture, std::uint64_t begin, std::uint64_t end) const;

  State state_ = State::soi_ff;
  std::uint8_t marker_ = 0;        // the marker whose segment is being read
  std::uint8_t length_high_ = 0;
  std::uint16_t remaining_ = 0;    // bytes of the segment's body still to read
  std::uint64_t offset_ = 0;
  std::uint64_t run_begin_ = 0;    // picture data not yet appended begins here
  std::uint64_t ff_begin_ = 0;     // first of the 0xFF bytes whose meaning is pending
  std::uint16_t restart_interval_ = 0;
  bool frame_seen_ = false;
  bool scan_seen_ = false;
  bool progressive_ = false;
  // Table segments are checked as they stream: where in the table the next
  // byte is, and how many bytes of values the table still has.
  std::uint16_t table_position_ = 0;
  std::uint16_t table_left_ = 0;
  std::uint8_t held_size_ = 0;
  std::array<std::uint8_t, kHeldSize> held_{};
  std::uint8_t component_count_ = 0;
  std::array<std::uint8_t, kMaxComponents> component_ids_{};
  std::string problem_;
};

}  // namespace dadadev::detail
