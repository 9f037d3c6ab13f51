#pragma once
// Several keystream sources of one infection, merged into one keystream.
//
// Each known pair, saved keystream file or stock file proves the chunks its
// file reaches. Chunk i takes the longest block any source proves for it;
// where two sources prove the same bytes they must agree, and a source that
// disagrees with what is already merged belongs to another infection or is
// damaged: it is left out whole, and the log says so. Inferred blocks (a
// keystream file saved with inference) never override a proved block.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dadadev/known_keystream.hpp"

namespace dadadev {

/// One source's keystream, as its own steps gave it (its suffix: the ending
/// of the encrypted names it was proved with), and how the log names the
/// source (the encrypted file of a pair, a keystream file).
struct LabelledKeystream {
  std::string label;
  KnownKeystream keystream;
};

struct MergedSources {
  /// Its suffix is the first source's; empty when no source gave a block.
  KnownKeystream keystream;
  /// One line per source left out and per inferred block set aside, in order.
  std::vector<std::string> notes;
};

/// Merges `sources` in order (earlier sources are the reference a later one
/// must agree with). Sources that give no block are passed over silently:
/// their own steps say why.
[[nodiscard]] MergedSources merge_sources(std::span<const LabelledKeystream> sources);

/// "Keystream covers chunks 0-41 (the first 32.8 MiB of every file); the
/// longest encrypted file below the start folder needs 87." The chunks
/// counted are the whole ones from the first on; the ones after a gap are
/// listed apart.
[[nodiscard]] std::string coverage_summary(const Keystream& keystream, std::uint64_t longest_file);

}  // namespace dadadev
