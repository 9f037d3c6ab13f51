#pragma once
// The marker codes of JPEG files, and the kinds of marker the readers of
// their structure tell apart.

#include <cstdint>

namespace dadadev::detail::jpeg_marker {

inline constexpr std::uint8_t kTem = 0x01;
inline constexpr std::uint8_t kSof0 = 0xC0;
inline constexpr std::uint8_t kSof2 = 0xC2;
inline constexpr std::uint8_t kDht = 0xC4;
inline constexpr std::uint8_t kJpg = 0xC8;
inline constexpr std::uint8_t kDac = 0xCC;
inline constexpr std::uint8_t kRst0 = 0xD0;
inline constexpr std::uint8_t kSoi = 0xD8;
inline constexpr std::uint8_t kEoi = 0xD9;
inline constexpr std::uint8_t kSos = 0xDA;
inline constexpr std::uint8_t kDqt = 0xDB;
inline constexpr std::uint8_t kDnl = 0xDC;
inline constexpr std::uint8_t kDri = 0xDD;
inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp14 = 0xEE;
inline constexpr std::uint8_t kCom = 0xFE;

[[nodiscard]] constexpr bool is_restart(std::uint8_t code) noexcept { return code >= kRst0 && code <= kRst0 + 7; }
/// Baseline, extended sequential and progressive Huffman-coded frames.
[[nodiscard]] constexpr bool is_frame(std::uint8_t code) noexcept { return code >= kSof0 && code <= kSof2; }
/// Lossless, hierarchical and arithmetic-coded frames.
[[nodiscard]] constexpr bool is_other_frame(std::uint8_t code) noexcept {
  return code >= 0xC3 && code <= 0xCF && code != kDht && code != kJpg && code != kDac;
}
/// Segments a decoder passes over: application data, comments, the number
/// of lines, arithmetic-coding conditioning.
[[nodiscard]] constexpr bool is_skipped(std::uint8_t code) noexcept {
  return (code >= 0xE0 && code <= 0xEF) || code == kCom || code == kDnl || code == kDac;
}
[[nodiscard]] constexpr std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace dadadev::detail::jpeg_marker
