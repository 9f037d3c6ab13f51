#pragma once
// The hot loops of decryption.

#include <cstddef>
#include <cstdint>

namespace dadadev::detail {

/// dst[k] = src[k] ^ key[k] for k < n. dst may equal src.
void xor_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* key) noexcept;

/// dst[k] = src[k] ^ cycle[(phase + k) % 512] for k < n, where cycle holds 512
/// bytes and phase < 512. dst may equal src.
void xor_with_cycle(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* cycle,
                    std::size_t phase) noexcept;

}  // namespace dadadev::detail
