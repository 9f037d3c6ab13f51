#include "dadadev/known_keystream.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace dadadev {

KnownKeystream::KnownKeystream(Keystream blocks, KeystreamOrigins origins, std::string suffix)
    : blocks_(std::move(blocks)), origins_(std::move(origins)), suffix_(std::move(suffix)) {
  if (origins_.size() != blocks_.size())
    throw std::invalid_argument("KnownKeystream: " + std::to_string(blocks_.size()) + " blocks but " +
                                std::to_string(origins_.size()) + " block origins");
}

KnownKeystream::KnownKeystream(Keystream blocks, const BlockOrigin& origin, std::string suffix)
    : blocks_(std::move(blocks)), origins_(blocks_.size(), origin), suffix_(std::move(suffix)) {}

const BlockOrigin& KnownKeystream::origin(std::size_t chunk) const noexcept {
  static const BlockOrigin none;
  return chunk < origins_.size() ? origins_[chunk] : none;
}

bool KnownKeystream::has_keystream() const noexcept {
  return std::any_of(blocks_.begin(), blocks_.end(), [](const Bytes& block) { return !block.empty(); });
}

bool KnownKeystream::covers_chunk(std::size_t chunk) const noexcept {
  return chunk < blocks_.size() && covers_whole_chunk(blocks_[chunk].size());
}

std::size_t KnownKeystream::leading_whole_chunks() const noexcept { return dadadev::leading_whole_chunks(blocks_); }

std::uint64_t KnownKeystream::covered_bytes(std::uint64_t file_size) const noexcept {
  return dadadev::covered_bytes(blocks_, file_size);
}

bool KnownKeystream::covers(std::uint64_t file_size) const noexcept { return dadadev::covers(blocks_, file_size); }

bool KnownKeystream::any_inferred() const noexcept {
  return std::any_of(origins_.begin(), origins_.end(),
                     [](const BlockOrigin& origin) { return origin.source == BlockSource::inferred; });
}

}  // namespace dadadev
