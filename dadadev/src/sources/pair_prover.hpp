#pragma once
// Derives and proves a keystream from a known pair fed chunk by chunk.

#include <optional>
#include <string>

#include "dadadev/keystream.hpp"
#include "hash.hpp"

namespace dadadev::detail {

/// The fewest bytes of a chunk that prove its block: two full cycles. Within
/// one cycle any two files give a keystream that decrypts the one into the
/// other; a second full cycle checks every byte of the first once more, so an
/// unrelated pair passes only by a chance of 2^-4096 and no keystream byte
/// goes unchecked.
inline constexpr std::size_t kShortestProof = 2 * KEYSTREAM_PERIOD;

/// Feed the pair's chunks in order, CHUNK_SIZE bytes each but the last. Each
/// chunk's keystream block is kept; the chunk is decrypted with it at once
/// and the trial decryption and the cleartext are hashed as they go, so
/// nothing but the keystream grows with the pair.
class PairProver {
 public:
  /// `whole_blocks`: each block holds its chunk's bytes whole, as the pair
  /// gave them; else one cycle of them (512 bytes at most), which decrypts
  /// the same and keeps a pair of gigabytes to kilobytes.
  explicit PairProver(bool whole_blocks = true);

  void add_chunk(ByteView plain, ByteView cipher);

  /// True while every chunk so far was byte-identical (an empty pair too).
  [[nodiscard]] bool identical() const noexcept { return identical_; }

  /// The description of an error raised by the trial decryption, if any.
  [[nodiscard]] const std::optional<std::string>& trial_error() const noexcept { return trial_error_; }

  /// Compares the SHA-1 of the trial decryption with that of the cleartext.
  /// Call once, after the last chunk.
  [[nodiscard]] bool digests_match();

  /// The leading blocks the pair proves once the digests match: those of
  /// its chunks that hold kShortestProof bytes or more (every chunk but the
  /// last is whole).
  [[nodiscard]] std::size_t proved_blocks() const noexcept {
    return keystream_.size() - (last_length_ < kShortestProof && !keystream_.empty() ? 1 : 0);
  }

  /// The bytes of the pair's last chunk.
  [[nodiscard]] std::size_t last_length() const noexcept { return last_length_; }

  [[nodiscard]] Keystream take_keystream() { return std::move(keystream_); }

 private:
  Keystream keystream_;
  Bytes trial_;
  Hasher plain_digest_;
  Hasher trial_digest_;
  std::uint64_t offset_ = 0;
  std::size_t last_length_ = 0;
  bool identical_ = true;
  bool whole_blocks_ = true;
  std::optional<std::string> trial_error_;
};

}  // namespace dadadev::detail
