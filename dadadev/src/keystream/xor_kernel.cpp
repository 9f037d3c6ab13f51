#include "xor_kernel.hpp"

#include <cstring>

#include "dadadev/keystream.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define DADADEV_SSE2 1
#endif

namespace dadadev::detail {

void xor_bytes(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* key) noexcept {
  std::size_t k = 0;
#ifdef DADADEV_SSE2
  for (; k + 64 <= n; k += 64) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 16));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 32));
    const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k + 48));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + k));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + k + 16));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + k + 32));
    const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + k + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm_xor_si128(a0, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 16), _mm_xor_si128(a1, b1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 32), _mm_xor_si128(a2, b2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 48), _mm_xor_si128(a3, b3));
  }
#endif
  for (; k + 8 <= n; k += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, src + k, 8);
    std::memcpy(&b, key + k, 8);
    a ^= b;
    std::memcpy(dst + k, &a, 8);
  }
  for (; k < n; ++k) dst[k] = static_cast<std::uint8_t>(src[k] ^ key[k]);
}

void xor_with_cycle(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const std::uint8_t* cycle,
                    std::size_t phase) noexcept {
  constexpr std::size_t P = KEYSTREAM_PERIOD;
  // The cycle as seen from offset 0 of this piece, so that the loop below
  // needs no modulo.
  alignas(64) std::uint8_t rotated[P];
  std::memcpy(rotated, cycle + phase, P - phase);
  std::memcpy(rotated + (P - phase), cycle, phase);

  std::size_t k = 0;
  for (; k + P <= n; k += P) xor_bytes(src + k, dst + k, P, rotated);
  xor_bytes(src + k, dst + k, n - k, rotated);
}

}  // namespace dadadev::detail
