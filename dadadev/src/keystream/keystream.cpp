#include "dadadev/keystream.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "xor_kernel.hpp"

namespace dadadev {

Keystream recover_keystream_chunks(ByteView known_plain, ByteView known_cipher) {
  if (known_plain.size() != known_cipher.size())
    throw std::invalid_argument("recover_keystream_chunks: the cleartext has " + std::to_string(known_plain.size()) +
                                " bytes but the encrypted copy has " + std::to_string(known_cipher.size()));
  Keystream keystream;
  keystream.reserve((known_plain.size() + CHUNK_SIZE - 1) / CHUNK_SIZE);
  for (std::size_t position = 0; position < known_plain.size(); position += CHUNK_SIZE) {
    const std::size_t length = std::min(CHUNK_SIZE, known_plain.size() - position);
    Bytes& block = keystream.emplace_back(length);
    detail::xor_bytes(known_plain.data() + position, block.data(), length, known_cipher.data() + position);
  }
  return keystream;
}

bool decrypt_at(ByteView in, std::span<std::uint8_t> out, std::uint64_t offset, const Keystream& keystream) {
  if (out.size() != in.size()) throw std::invalid_argument("decrypt_at: output and input differ in length");
  bool covered = true;
  std::size_t position = 0;
  while (position < in.size()) {
    const std::uint64_t file_offset = offset + position;
    const std::uint64_t chunk = file_offset / CHUNK_SIZE;
    const std::size_t within = static_cast<std::size_t>(file_offset % CHUNK_SIZE);
    const std::size_t length = std::min(in.size() - position, CHUNK_SIZE - within);
    const std::uint8_t* src = in.data() + position;
    std::uint8_t* dst = out.data() + position;

    if (chunk >= keystream.size()) {  // no keystream from here on
      if (dst != src) std::memmove(dst, src, in.size() - position);
      return false;
    }
    const Bytes& block = keystream[static_cast<std::size_t>(chunk)];
    if (covers_whole_chunk(block.size())) {
      detail::xor_with_cycle(src, dst, length, block.data(), within % KEYSTREAM_PERIOD);
    } else {
      const std::size_t usable = block.size() > within ? std::min(block.size() - within, length) : 0;
      if (usable > 0) detail::xor_bytes(src, dst, usable, block.data() + within);
      if (usable < length) {
        if (dst != src) std::memmove(dst + usable, src + usable, length - usable);
        covered = false;
      }
    }
    position += length;
  }
  return covered;
}

DecryptionResult decrypt_with_coverage(ByteView encrypted_data, const Keystream& keystream) {
  DecryptionResult result;
  result.decrypted_bytes.resize(encrypted_data.size());
  result.fully_covered = decrypt_at(encrypted_data, result.decrypted_bytes, 0, keystream);
  return result;
}

Bytes decrypt(ByteView encrypted_data, const Keystream& keystream) {
  return decrypt_with_coverage(encrypted_data, keystream).decrypted_bytes;
}

std::uint64_t covered_bytes(const Keystream& keystream, std::uint64_t size) noexcept {
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < keystream.size() && i < size / CHUNK_SIZE + 1; ++i) {
    const std::uint64_t start = i * CHUNK_SIZE;
    if (start >= size) break;
    const std::uint64_t chunk_length = std::min<std::uint64_t>(CHUNK_SIZE, size - start);
    covered += chunk_bytes_covered(keystream[i].size(), chunk_length);
  }
  return covered;
}

bool covers(const Keystream& keystream, std::uint64_t size) noexcept {
  // Not (size + CHUNK_SIZE - 1) / CHUNK_SIZE, which wraps for sizes near the top.
  const std::uint64_t chunks = size / CHUNK_SIZE + (size % CHUNK_SIZE != 0 ? 1 : 0);
  if (chunks > keystream.size()) return false;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::uint64_t chunk_length = std::min<std::uint64_t>(CHUNK_SIZE, size - i * CHUNK_SIZE);
    if (chunk_bytes_covered(keystream[static_cast<std::size_t>(i)].size(), chunk_length) < chunk_length) return false;
  }
  return true;
}

std::size_t leading_whole_chunks(const Keystream& keystream) noexcept {
  std::size_t whole = 0;
  while (whole < keystream.size() && covers_whole_chunk(keystream[whole].size())) ++whole;
  return whole;
}

}  // namespace dadadev
