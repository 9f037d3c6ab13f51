#pragma once
// The checksummed files among the encrypted ones (ZIP members, PNG chunks,
// gzip members, PE images), kept whole in memory within bounds, and what
// their checksums say of a chunk's candidate cycle: each one a vote, passed
// or failed, over the positions of the cycle it covers.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chunk_evidence.hpp"
#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"

namespace dadadev::detail {

class ChecksumJury {
 public:
  /// Whether a file of this extension (lower case, leading dot) and size
  /// carries checksums and is small enough to be kept.
  [[nodiscard]] static bool may_keep(std::string_view extension, std::uint64_t size);

  /// Whether a file of `size` bytes still fits in the budget.
  [[nodiscard]] bool has_room(std::uint64_t size) const noexcept;

  /// Keeps a file of `size` bytes from its first chunk's ciphertext on;
  /// returns the index it is kept under.
  std::size_t keep(std::uint64_t size, ByteView first_chunk);

  /// The ciphertext of the chunk starting at byte `begin` of kept file
  /// `index`, when it holds every chunk before it.
  void extend(std::size_t index, std::uint64_t begin, ByteView chunk_bytes);

  /// The checksums of the kept files, decrypted with the chunks `decided`
  /// so far and `cycle` for `chunk`; none when a chunk before it is not
  /// decided.
  [[nodiscard]] CheckTally tally(const Keystream& decided, std::size_t chunk, const Cycle& cycle) const;

 private:
  struct KeptFile {
    std::uint64_t size = 0;
    Bytes data;  // ciphertext of chunks 0 to the current one
  };

  std::vector<KeptFile> kept_;
  std::uint64_t kept_bytes_ = 0;
};

}  // namespace dadadev::detail
