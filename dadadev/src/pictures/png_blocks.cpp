#include "png_blocks.hpp"

#include <algorithm>
#include <cstddef>

#define ZLIB_CONST
#include <zlib.h>

namespace dadadev::detail::png {

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept {
  // zlib counts in uInt: larger spans go through in pieces.
  constexpr std::size_t piece = std::size_t{1} << 30;
  uLong c = crc;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), piece);
    c = ::crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace dadadev::detail::png
