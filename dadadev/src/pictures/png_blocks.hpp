#pragma once
// The frame every PNG block shares: a 4-byte big-endian length, a 4-byte
// type, the data, and a CRC-32 of type and data.

#include <array>
#include <cstdint>
#include <span>

namespace dadadev::detail::png {

inline constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr std::uint64_t header_size = 8;  // length and type
inline constexpr std::uint64_t crc_size = 4;
inline constexpr std::uint64_t frame_size = header_size + crc_size;
inline constexpr std::uint32_t max_length = 0x7FFFFFFF;

[[nodiscard]] constexpr std::uint32_t type_code(char a, char b, char c, char d) noexcept {
  return std::uint32_t{static_cast<std::uint8_t>(a)} << 24 | std::uint32_t{static_cast<std::uint8_t>(b)} << 16 |
         std::uint32_t{static_cast<std::uint8_t>(c)} << 8 | std::uint32_t{static_cast<std::uint8_t>(d)};
}
inline constexpr std::uint32_t ihdr = type_code('I', 'H', 'D', 'R');
inline constexpr std::uint32_t idat = type_code('I', 'D', 'A', 'T');
inline constexpr std::uint32_t iend = type_code('I', 'E', 'N', 'D');

[[nodiscard]] constexpr std::uint32_t big_endian(std::span<const std::uint8_t, 4> bytes) noexcept {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

/// Every type byte a letter, the third one upper case (its bit is reserved).
[[nodiscard]] constexpr bool valid_type(std::uint32_t type) noexcept {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<std::uint8_t>(type >> shift);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return (type & 0x2000) == 0;
}

/// The CRC-32 of `bytes` continued from `crc` (0 to start).
[[nodiscard]] std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace dadadev::detail::png
