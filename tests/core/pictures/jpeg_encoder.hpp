#pragma once
// JPEG files made by the encoder itself, for tests that need real picture
// data: its stuffing, restart markers, scans and tables.

#include <cstddef>
#include <cstdint>

#include "dadadev/bytes.hpp"

namespace pictures_test {

struct EncoderSettings {
  std::size_t width = 96;
  std::size_t height = 64;
  int quality = 95;
  bool progressive = false;
  unsigned restart_interval = 0;  ///< in MCUs, 0 for none
  /// Pixels: a gradient with this much noise (0-255), so that the picture
  /// data is long and holds every byte value.
  unsigned noise = 255;
  std::uint64_t seed = 7;
};

/// A JFIF file of those settings, with `app1` written as an APP1 segment
/// (when not empty).
[[nodiscard]] dadadev::Bytes encode_jpeg(const EncoderSettings& settings, dadadev::ByteView app1 = {});

}  // namespace pictures_test
