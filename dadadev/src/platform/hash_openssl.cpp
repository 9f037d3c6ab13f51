#include <openssl/evp.h>

#include <stdexcept>

#include "hash.hpp"

namespace dadadev::detail {

struct Hasher::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  const EVP_MD* digest = algorithm == HashAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, digest, nullptr) != 1)
    throw std::runtime_error("cannot start a digest in libcrypto");
}

Hasher::~Hasher() = default;

void Hasher::update(ByteView bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("libcrypto failed to hash data");
}

Digest Hasher::finish() {
  Digest digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1)
    throw std::runtime_error("libcrypto failed to finish a digest");
  digest.resize(length);
  return digest;
}

}  // namespace dadadev::detail
