#pragma once
// The proof of a cycle inferred for a PNG: through it, every block of the
// file's cleartext keeps its CRC-32 and the image data inflates, row by row
// as the header block lays it out, with no error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "plain_reader.hpp"
#include "png_image_data.hpp"

namespace dadadev::detail {

struct PngCheck {
  enum class Verdict : std::uint8_t {
    clean,    ///< every check held up to the end of what was given, or to the end of the image
    damaged,  ///< a check failed: some byte read is wrong
  };
  Verdict verdict = Verdict::damaged;
  std::string message;               ///< what failed, when damaged
  std::uint64_t blocks_checked = 0;  ///< image-data blocks whose CRC held
  /// Every byte before it lies in the signature or in a block whose CRC-32
  /// held: a wrong key byte under any of them would have been caught.
  std::uint64_t crc_checked_end = 0;
  bool image_ended = false;          ///< the end block was reached, its CRC held
};

/// The same checks made as the file's cleartext comes, in order from its
/// first byte and in pieces of any size: feeding a prefix in any pieces
/// gives what check_png_prefix gives over it. Copyable at any point, so a
/// candidate piece can be tried on a copy; its memory stays bounded
/// (zlib's window and state, a few fields) whatever the blocks' lengths.
/// A moved-from state may only be assigned or destroyed.
class PngProofState {
 public:
  /// Reads the next bytes of the file's cleartext, in order from its first
  /// byte. False once damaged; bytes given after that are ignored. Bytes
  /// after the end block are counted in offset() and not checked.
  bool read(std::span<const std::uint8_t> plain);

  [[nodiscard]] bool damaged() const noexcept { return phase_ == Phase::damaged; }
  /// What failed, when damaged.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// How many bytes it has read: where the next piece starts. Once
  /// damaged, the end of the bytes it had read when the fault showed.
  [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
  /// As PngCheck::crc_checked_end.
  [[nodiscard]] std::uint64_t crc_checked_end() const noexcept { return crc_checked_end_; }
  [[nodiscard]] bool image_ended() const noexcept { return image_ended_; }
  /// Image-data blocks whose CRC held.
  [[nodiscard]] std::uint64_t blocks_checked() const noexcept { return blocks_checked_; }
  /// All of the above as check_png_prefix reports it.
  [[nodiscard]] PngCheck result() const;

 private:
  enum class Phase : std::uint8_t { signature, block_head, block_data, block_crc, after_end, damaged };

  /// Fills field_ up to `size` bytes from the front of `plain`; true once whole.
  [[nodiscard]] bool fill_field(std::span<const std::uint8_t>& plain, std::size_t size);
  void consume(std::span<const std::uint8_t>& plain, std::size_t n) noexcept;
  [[nodiscard]] bool start_block();
  [[nodiscard]] bool end_block();
  bool fail(std::string problem);

  Phase phase_ = Phase::signature;
  std::string message_;
  std::uint64_t offset_ = 0;
  std::uint64_t crc_checked_end_ = 0;
  std::uint64_t blocks_checked_ = 0;
  std::uint64_t blocks_ = 0;              // blocks whose head was read
  std::array<std::uint8_t, 8> field_{};   // the signature, a block's length and type, or its CRC
  std::size_t field_filled_ = 0;
  std::uint32_t length_ = 0;              // of the current block's data
  std::uint32_t type_ = 0;
  std::uint32_t data_done_ = 0;           // bytes of its data read
  std::uint32_t crc_ = 0;                 // of its type and the data read
  std::array<std::uint8_t, 13> header_{};
  bool palette_seen_ = false;
  bool image_ended_ = false;
  std::optional<png::ImageStream> image_;  // from the header block on
};

/// Checks the PNG whose cleartext `read` gives, up to `prefix_end`: every
/// block wholly inside [0, prefix_end) keeps its CRC-32, the image data
/// inflates with no error up to `prefix_end` into rows that each start with
/// a known filter, and where the stream ends inside it, its Adler-32 holds,
/// it fills the image exactly and no image data follows. Running out of
/// bytes at `prefix_end` is clean: the rest is not known yet. Reads in pieces
/// of 64 KiB at most, never past `prefix_end`.
[[nodiscard]] PngCheck check_png_prefix(const PlainReader& read, std::uint64_t prefix_end);

}  // namespace dadadev::detail
