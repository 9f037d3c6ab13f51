#pragma once
// Message digests from the platform's crypto library: OpenSSL libcrypto on
// Linux, BCrypt on Windows.

#include <cstdint>
#include <memory>
#include <vector>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

enum class HashAlgorithm { sha1, sha256 };

using Digest = std::vector<std::uint8_t>;

/// Incremental digest; feeding the bytes in pieces gives the digest of the
/// whole. Failures of the crypto library throw std::runtime_error.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(ByteView bytes);
  [[nodiscard]] Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Digest sha1(ByteView bytes);

}  // namespace dadadev::detail
