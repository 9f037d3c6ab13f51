#pragma once
// The proof of a cycle inferred for a PNG: through it, every block of the
// file's cleartext keeps its CRC-32 and the image data inflates, row by row
// as the header block lays it out, with no error.

#include <cstdint>
#include <string>

#include "plain_reader.hpp"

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

/// Checks the PNG whose cleartext `read` gives, up to `prefix_end`: every
/// block wholly inside [0, prefix_end) keeps its CRC-32, the image data
/// inflates with no error up to `prefix_end` into rows that each start with
/// a known filter, and where the stream ends inside it, its Adler-32 holds,
/// it fills the image exactly and no image data follows. Running out of
/// bytes at `prefix_end` is clean: the rest is not known yet.
[[nodiscard]] PngCheck check_png_prefix(const PlainReader& read, std::uint64_t prefix_end);

}  // namespace dadadev::detail
