#pragma once
// libjpeg-turbo's decoder as a yardstick for the picture stage's own JPEG
// check (jpeg_entropy_check.hpp), which must call damaged whatever this
// calls damaged: the file's cleartext up to a point decodes with no error
// and no warning. A decoder that
// "recovers" from bad data proves nothing, so every warning is a failure.
// libjpeg warns only where bad bytes break the syntax, which random bits
// rarely do; so every coefficient decoded must also be one that 8-bit
// samples can give. One wrong key byte of a cycle is then caught in every
// measured case once the picture holds 64 KiB of the chunk (most often within
// a few KiB), and not reliably with under 4 KiB. The last few bytes before
// `prefix_end` and before each scan's end (up to 7, the decoder's bit buffer)
// are read but never decoded.
//
// Memory: every coefficient of the image, 2 bytes each (72 MiB for 24
// megapixels in 4:2:0, 144 MiB in 4:4:4); frames needing over 1 GiB are
// refused as damaged.

#include <cstdint>
#include <string>

#include "plain_reader.hpp"

namespace dadadev::detail {

struct JpegCheck {
  enum class Verdict : std::uint8_t {
    clean,    ///< decoded to the end of what was given, or to the end of the image
    damaged,  ///< the decoder warned or failed: some byte read is wrong
  };
  Verdict verdict = Verdict::damaged;
  std::string message;         ///< the decoder's words, when damaged
  /// Clean: `prefix_end`, or the offset after the end-of-image marker.
  /// Damaged: about where the decoder was; it may lag the bad byte.
  std::uint64_t bytes_read = 0;
  bool image_ended = false;    ///< the end-of-image marker was reached
};

/// Decodes the JPEG whose cleartext `read` gives, up to `prefix_end`.
/// Running out of bytes at `prefix_end` is clean: the rest is not known yet.
/// A reader that ends before `prefix_end` ends the file there, and an image
/// that has not ended with it is damaged: pass the file's size, not more,
/// for a last chunk. Throws what `read` throws.
[[nodiscard]] JpegCheck check_jpeg_prefix(const PlainReader& read, std::uint64_t prefix_end);

}  // namespace dadadev::detail
