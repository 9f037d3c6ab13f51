#pragma once
// Fields of a file's bytes: fixed-width integers and magic strings at an
// offset of a view.
//
// One rule for every reader: any offset may be given, and a byte past the
// view's end reads as 0. A field cut short by the end reads as if the view
// were padded with zeros, so a check of a file's head stays defined
// whatever its length; a caller that needs the whole field tests `fits`
// first.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

/// Whether `length` bytes from `offset` lie inside `view`, without overflow.
[[nodiscard]] constexpr bool fits(ByteView view, std::uint64_t offset, std::uint64_t length) noexcept {
  return offset <= view.size() && view.size() - offset >= length;
}

/// The byte at `offset`, or 0 past the end.
[[nodiscard]] constexpr std::uint32_t byte_at(ByteView view, std::uint64_t offset) noexcept {
  return offset < view.size() ? view[static_cast<std::size_t>(offset)] : 0u;
}

namespace byte_fields {

// `width` bytes from `offset`, least significant first unless `big`.
template <std::size_t width, bool big>
[[nodiscard]] constexpr std::uint64_t read(ByteView view, std::uint64_t offset) noexcept {
  std::uint64_t value = 0;
  if (fits(view, offset, width)) {
    const std::uint8_t* bytes = view.data() + static_cast<std::size_t>(offset);
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes[i]} << (8 * (big ? width - 1 - i : i));
    return value;
  }
  for (std::size_t i = 0; i < width; ++i)
    if (offset < view.size() && i < view.size() - offset)
      value |= std::uint64_t{byte_at(view, offset + i)} << (8 * (big ? width - 1 - i : i));
  return value;
}

}  // namespace byte_fields

// 16-bit fields come widened, so that arithmetic on them does not wrap at 16 bits.
[[nodiscard]] constexpr std::uint32_t le16(ByteView view, std::uint64_t offset) noexcept {
  return static_cast<std::uint32_t>(byte_fields::read<2, false>(view, offset));
}
[[nodiscard]] constexpr std::uint32_t le32(ByteView view, std::uint64_t offset) noexcept {
  return static_cast<std::uint32_t>(byte_fields::read<4, false>(view, offset));
}
[[nodiscard]] constexpr std::uint64_t le64(ByteView view, std::uint64_t offset) noexcept {
  return byte_fields::read<8, false>(view, offset);
}
[[nodiscard]] constexpr std::uint32_t be16(ByteView view, std::uint64_t offset) noexcept {
  return static_cast<std::uint32_t>(byte_fields::read<2, true>(view, offset));
}
[[nodiscard]] constexpr std::uint32_t be32(ByteView view, std::uint64_t offset) noexcept {
  return static_cast<std::uint32_t>(byte_fields::read<4, true>(view, offset));
}

/// Whether the bytes of `magic` stand at `offset`, wholly inside `view`.
[[nodiscard]] constexpr bool holds_at(ByteView view, std::uint64_t offset, std::string_view magic) noexcept {
  if (!fits(view, offset, magic.size())) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (view[static_cast<std::size_t>(offset) + i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

}  // namespace dadadev::detail
