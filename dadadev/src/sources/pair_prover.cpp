#include "pair_prover.hpp"

#include <algorithm>
#include <exception>

#include "xor_kernel.hpp"

namespace dadadev::detail {

PairProver::PairProver(bool whole_blocks)
    : plain_digest_(HashAlgorithm::sha1), trial_digest_(HashAlgorithm::sha1), whole_blocks_(whole_blocks) {}

void PairProver::add_chunk(ByteView plain, ByteView cipher) {
  const std::uint64_t offset = offset_;
  offset_ += plain.size();
  last_length_ = plain.size();
  identical_ = identical_ && std::equal(plain.begin(), plain.end(), cipher.begin(), cipher.end());

  // The trial decryption below repeats a block's first cycle over its
  // chunk, so a block of one cycle proves the same.
  const std::size_t kept = whole_blocks_ ? plain.size() : cycle_bytes_held(plain.size());
  Bytes& block = keystream_.emplace_back(kept);
  xor_bytes(plain.data(), block.data(), kept, cipher.data());

  plain_digest_.update(plain);
  if (trial_error_) return;
  try {
    trial_.resize(cipher.size());
    decrypt_at(cipher, trial_, offset, keystream_);
    trial_digest_.update(trial_);
  } catch (const std::exception& error) {
    trial_error_ = error.what();
  }
}

bool PairProver::digests_match() { return plain_digest_.finish() == trial_digest_.finish(); }

}  // namespace dadadev::detail
