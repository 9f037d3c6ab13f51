#pragma once
// PNG files made for tests: noisy photo-like pixels, filtered and deflated
// with zlib, the image data cut in blocks of a chosen size, with ancillary
// blocks and trailing bytes where a test wants them. Deterministic.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"

namespace testing_support {

enum class PngColour : std::uint8_t { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

/// An ancillary block: tEXt and iTXt hold text, other types random bytes.
struct PngExtraBlock {
  std::string type = "tEXt";
  std::size_t size = 0;  ///< bytes of data
  /// Written before the image-data block of this index; past the last one:
  /// after the image data, before the end block.
  std::size_t before_idat = 0;
};

struct PngFixture {
  std::uint32_t width = 640;
  std::uint32_t height = 480;
  std::uint64_t seed = 1;
  std::size_t idat_size = 8192;  ///< bytes of image data per block; 0: all in one block
  PngColour colour = PngColour::rgb;
  std::uint8_t bit_depth = 8;  ///< 8 or 16 (8 for a palette)
  bool interlaced = false;
  std::vector<PngExtraBlock> extra_blocks{};
  std::size_t bytes_after_end = 0;
  /// Image-data blocks from this index on hold `resized_idat_size` bytes.
  std::size_t resize_from_idat = std::numeric_limits<std::size_t>::max();
  std::size_t resized_idat_size = 0;
};

[[nodiscard]] dadadev::Bytes make_png(const PngFixture& fixture);

/// Where a block of a PNG lies, found by walking its frames (no checks).
struct PngBlockPlace {
  std::string type;
  std::uint64_t offset = 0;  ///< of its length field
  std::uint32_t length = 0;  ///< of its data
};
[[nodiscard]] std::vector<PngBlockPlace> png_blocks(dadadev::ByteView png);

}  // namespace testing_support
