#pragma once
// A keystream as a run knows it: its blocks, where each came from and the
// ending of the encrypted names it goes with. Every source gives one, the
// merges join them, the walk decrypts with its blocks and a keystream file
// saves one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"

namespace dadadev {

class KnownKeystream {
 public:
  /// No block, no suffix.
  KnownKeystream() = default;
  /// One origin per block, in block order. Throws std::invalid_argument when
  /// the counts differ.
  KnownKeystream(Keystream blocks, KeystreamOrigins origins, std::string suffix = {});
  /// Every block of one origin (a pair's, the stock files').
  KnownKeystream(Keystream blocks, const BlockOrigin& origin, std::string suffix = {});

  [[nodiscard]] const Keystream& blocks() const noexcept { return blocks_; }
  [[nodiscard]] const KeystreamOrigins& origins() const noexcept { return origins_; }
  /// Where block `chunk` came from; none past the last block.
  [[nodiscard]] const BlockOrigin& origin(std::size_t chunk) const noexcept;
  /// UTF-8, e.g. ".Krel"; empty when no source named it.
  [[nodiscard]] const std::string& suffix() const noexcept { return suffix_; }
  void set_suffix(std::string suffix) { suffix_ = std::move(suffix); }

  /// Blocks, empty ones included: the chunks it has a say on.
  [[nodiscard]] std::size_t block_count() const noexcept { return blocks_.size(); }
  /// Whether any block holds a byte of keystream.
  [[nodiscard]] bool has_keystream() const noexcept;
  /// Whether block `chunk` covers its whole chunk.
  [[nodiscard]] bool covers_chunk(std::size_t chunk) const noexcept;
  /// How many chunks from the first it covers whole, up to the first gap.
  [[nodiscard]] std::size_t leading_whole_chunks() const noexcept;
  /// How many bytes of a file of `file_size` bytes it covers.
  [[nodiscard]] std::uint64_t covered_bytes(std::uint64_t file_size) const noexcept;
  /// Whether every byte of a file of `file_size` bytes has keystream.
  [[nodiscard]] bool covers(std::uint64_t file_size) const noexcept;
  /// Whether any block was inferred rather than proved.
  [[nodiscard]] bool any_inferred() const noexcept;

  friend bool operator==(const KnownKeystream&, const KnownKeystream&) = default;

 private:
  Keystream blocks_;
  KeystreamOrigins origins_;  // one per block
  std::string suffix_;
};

}  // namespace dadadev
