#include "hash.hpp"

namespace dadadev::detail {

Digest sha1(ByteView bytes) {
  Hasher hasher(HashAlgorithm::sha1);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace dadadev::detail
