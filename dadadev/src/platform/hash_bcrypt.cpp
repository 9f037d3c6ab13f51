#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <stdexcept>
#include <string>

#include "hash.hpp"

namespace dadadev::detail {

namespace {

void check(NTSTATUS status, const char* what) {
  if (!BCRYPT_SUCCESS(status))
    throw std::runtime_error(std::string("BCrypt failed to ") + what + " (status " +
                             std::to_string(static_cast<unsigned long>(status)) + ")");
}

}  // namespace

struct Hasher::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ULONG length = 0;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Hasher::Hasher(HashAlgorithm algorithm) : state_(std::make_unique<State>()) {
  const wchar_t* id = algorithm == HashAlgorithm::sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
  check(BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0), "open a hash algorithm");
  ULONG written = 0;
  check(BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&state_->length),
                          sizeof state_->length, &written, 0),
        "query the digest length");
  check(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0), "create a hash");
}

Hasher::~Hasher() = default;

void Hasher::update(ByteView bytes) {
  // BCryptHashData takes a ULONG length: feed very large spans in pieces.
  while (!bytes.empty()) {
    const ULONG piece = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(bytes.size());
    check(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), piece, 0), "hash data");
    bytes = bytes.subspan(piece);
  }
}

Digest Hasher::finish() {
  Digest digest(state_->length);
  check(BCryptFinishHash(state_->hash, digest.data(), state_->length, 0), "finish a digest");
  return digest;
}

}  // namespace dadadev::detail
