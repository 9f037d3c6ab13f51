#pragma once
// How each block of a keystream was obtained.
//
// A proved block (from a known pair or a stock file) was checked against a
// known cleartext by SHA-1; an inferred block was worked out from the
// encrypted files alone and accepted on the evidence its text names. Every
// output and every log line must be able to tell them apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dadadev/keystream.hpp"

namespace dadadev {

enum class BlockSource : std::uint8_t {
  none = 0,       ///< no keystream for this chunk (an empty block)
  pair = 1,       ///< proved by a known cleartext and its encrypted copy
  catalogue = 2,  ///< proved by the encrypted copy of a stock file
  inferred = 3,   ///< inferred from the encrypted files themselves
};

struct BlockOrigin {
  BlockSource source = BlockSource::none;
  /// What backs the block, for the log: the pair's encrypted file, the stock
  /// file's path, or the inference's evidence ("14 files, 3 verified ZIP
  /// members"). UTF-8, at most 65535 bytes.
  std::string evidence;

  friend bool operator==(const BlockOrigin&, const BlockOrigin&) = default;
};

/// How the evidence of a pair's block begins when the pair does not prove
/// it (it holds too short a part of the block's chunk) and the user asked to
/// use it all the same: such a block is kept with the source inferred, never
/// counted as proved.
inline constexpr std::string_view UNPROVED_PAIR_EVIDENCE = "not proved: ";

[[nodiscard]] inline bool is_unproved_pair(const BlockOrigin& origin) {
  return origin.source == BlockSource::inferred && origin.evidence.starts_with(UNPROVED_PAIR_EVIDENCE);
}

/// How the evidence of a cycle inferred from the structure of pictures
/// begins: "picture structure: 4 JPEG files agree; 6 JPEG files decoded
/// cleanly". Such a cycle was used only once every picture reaching its
/// chunk decoded through it with no error.
inline constexpr std::string_view PICTURE_EVIDENCE = "picture structure: ";

[[nodiscard]] inline bool is_picture_inferred(const BlockOrigin& origin) {
  return origin.source == BlockSource::inferred && origin.evidence.starts_with(PICTURE_EVIDENCE);
}

/// One entry per block of a keystream, in block order.
using KeystreamOrigins = std::vector<BlockOrigin>;

[[nodiscard]] constexpr bool is_proved(BlockSource source) noexcept {
  return source == BlockSource::pair || source == BlockSource::catalogue;
}

}  // namespace dadadev
