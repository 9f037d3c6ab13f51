#pragma once
// The Krel keystream model and decryption.
//
// Krel XORs every file of one infection with one keystream. The keystream is
// organised in chunks of CHUNK_SIZE bytes counted from the start of each file;
// within a chunk it repeats with a cycle of KEYSTREAM_PERIOD bytes, and every
// chunk has a cycle of its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "dadadev/bytes.hpp"

namespace dadadev {

inline constexpr std::size_t CHUNK_SIZE = 819200;  // 800 KiB
inline constexpr std::size_t KEYSTREAM_PERIOD = 512;
static_assert(CHUNK_SIZE % KEYSTREAM_PERIOD == 0);

/// The suffix Krel appends to encrypted names, assumed when nothing tells
/// another (a pair's two names, a saved keystream).
inline constexpr std::string_view DEFAULT_SUFFIX = ".Krel";

/// Block i serves chunk i of every file. A block of KEYSTREAM_PERIOD bytes or
/// more (a full block) covers its whole chunk with its first 512 bytes
/// repeated; a shorter one covers only as many leading bytes of its chunk as
/// it holds. Chunks beyond the last block have no keystream.
using Keystream = std::vector<Bytes>;

/// Whether a block of `block_length` bytes is a full block, which covers its
/// whole chunk.
[[nodiscard]] constexpr bool covers_whole_chunk(std::size_t block_length) noexcept {
  return block_length >= KEYSTREAM_PERIOD;
}

/// How much of its chunk's cycle a block of `block_length` bytes holds: all of
/// it for a full block, else the block itself. Past one cycle a longer block
/// covers no more, so this is what two blocks of one chunk are compared by.
[[nodiscard]] constexpr std::size_t cycle_bytes_held(std::size_t block_length) noexcept {
  return std::min(block_length, KEYSTREAM_PERIOD);
}

/// How many leading bytes of a chunk `chunk_length` bytes long a block of
/// `block_length` bytes covers.
[[nodiscard]] constexpr std::uint64_t chunk_bytes_covered(std::size_t block_length,
                                                          std::uint64_t chunk_length) noexcept {
  return covers_whole_chunk(block_length) ? chunk_length : std::min<std::uint64_t>(block_length, chunk_length);
}

/// How many chunks from the first `keystream` covers whole, up to its first
/// gap or short block.
[[nodiscard]] std::size_t leading_whole_chunks(const Keystream& keystream) noexcept;

struct DecryptionResult {
  Bytes decrypted_bytes;      ///< as long as the input; uncovered bytes unchanged
  bool fully_covered = true;  ///< true only when every byte had keystream
};

/// XORs a known pair into one block per chunk. Throws std::invalid_argument
/// when the two buffers differ in length.
[[nodiscard]] Keystream recover_keystream_chunks(ByteView known_plain, ByteView known_cipher);

/// Decrypts a whole buffer and reports whether every byte had keystream.
[[nodiscard]] DecryptionResult decrypt_with_coverage(ByteView encrypted_data, const Keystream& keystream);

/// The decrypted bytes of decrypt_with_coverage, without the coverage flag.
[[nodiscard]] Bytes decrypt(ByteView encrypted_data, const Keystream& keystream);

/// Streaming form: decrypts the piece of a file that starts at file offset
/// `offset` into `out` (same length as `in`; may be the same memory). Bytes
/// without keystream are copied unchanged. Returns true when every byte of
/// the piece had keystream. Decrypting a file piece by piece gives the same
/// bytes and verdict as decrypt_with_coverage on the whole file.
bool decrypt_at(ByteView in, std::span<std::uint8_t> out, std::uint64_t offset, const Keystream& keystream);

/// How many bytes of a file of `size` bytes have keystream.
[[nodiscard]] std::uint64_t covered_bytes(const Keystream& keystream, std::uint64_t size) noexcept;

/// True when every byte of a file of `size` bytes has keystream.
[[nodiscard]] bool covers(const Keystream& keystream, std::uint64_t size) noexcept;

}  // namespace dadadev
