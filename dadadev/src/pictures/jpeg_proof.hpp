#pragma once
// The proof of a cycle inferred for a JPEG: the file's cleartext up to the
// end of the chunk decodes with no error and no warning. A decoder that
// "recovers" from bad data proves nothing, so every warning is a failure.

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
