#include "dadadev/keystream_merge.hpp"

#include <algorithm>
#include <optional>

#include "dadadev/ascii.hpp"
#include "dadadev/byte_size.hpp"
#include "text.hpp"

namespace dadadev {

namespace {

using detail::concat;

// Whether two blocks of a chunk say the same over the bytes both hold.
bool agree(const Bytes& a, const Bytes& b) {
  const std::size_t common = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

BlockSource source_of(const KeystreamOrigins& origins, std::size_t chunk) {
  return chunk < origins.size() ? origins[chunk].source : BlockSource::none;
}

// The first chunk where a proved block of `incoming` contradicts a proved
// block already merged.
std::optional<std::size_t> first_conflict(const SourcedKeystream& merged, const SourcedKeystream& incoming) {
  const std::size_t chunks = std::min(merged.keystream.size(), incoming.keystream.size());
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const Bytes& a = merged.keystream[chunk];
    const Bytes& b = incoming.keystream[chunk];
    if (a.empty() || b.empty()) continue;
    if (!is_proved(source_of(merged.origins, chunk)) || !is_proved(source_of(incoming.origins, chunk))) continue;
    if (!agree(a, b)) return chunk;
  }
  return std::nullopt;
}

}  // namespace

MergedKeystream merge_sources(std::span<const SourceKeystream> sources) {
  MergedKeystream merged;
  SourcedKeystream& into = merged.keystream;
  std::vector<const std::string*> given_by;  // the label of the source of each merged block
  for (const SourceKeystream& source : sources) {
    const Keystream& blocks = source.keystream.keystream;
    if (std::all_of(blocks.begin(), blocks.end(), [](const Bytes& block) { return block.empty(); })) continue;
    if (!merged.suffix.empty() && !equal_ascii_nocase(source.suffix, merged.suffix)) {
      merged.notes.push_back(concat("Left out ", source.label, ": its suffix ", source.suffix, " is not ",
                                    merged.suffix, " (another infection)."));
      continue;
    }
    if (const std::optional<std::size_t> chunk = first_conflict(into, source.keystream)) {
      merged.notes.push_back(concat("Left out ", source.label, ": its chunk ", std::to_string(*chunk),
                                    " disagrees with the keystream proved before it (another infection, or a damaged file)."));
      continue;
    }
    if (merged.suffix.empty()) merged.suffix = source.suffix;
    if (into.keystream.size() < blocks.size()) {
      into.keystream.resize(blocks.size());
      into.origins.resize(blocks.size());
    }
    into.origins.resize(into.keystream.size());
    given_by.resize(into.keystream.size(), nullptr);
    for (std::size_t chunk = 0; chunk < blocks.size(); ++chunk) {
      const Bytes& offered = blocks[chunk];
      if (offered.empty()) continue;
      const BlockOrigin offered_origin =
          chunk < source.keystream.origins.size() ? source.keystream.origins[chunk] : BlockOrigin{BlockSource::pair, source.label};
      Bytes& held = into.keystream[chunk];
      BlockOrigin& held_origin = into.origins[chunk];
      const auto take = [&] {
        held = offered;
        held_origin = offered_origin;
        given_by[chunk] = &source.label;
      };
      if (held.empty()) {
        take();
        continue;
      }
      const bool held_proved = is_proved(held_origin.source), offered_proved = is_proved(offered_origin.source);
      if (!agree(held, offered)) {
        // Proved blocks agree (checked above): one of the two was inferred,
        // and the proved one stands; of two inferred, the first.
        if (offered_proved && !held_proved) {
          merged.notes.push_back(concat("Set aside inferred chunk ", std::to_string(chunk), " of ", *given_by[chunk],
                                        ": the keystream proved by ", source.label, " disagrees with it."));
          take();
        } else {
          merged.notes.push_back(concat("Set aside inferred chunk ", std::to_string(chunk), " of ", source.label,
                                        ": the keystream merged before it disagrees with it."));
        }
        continue;
      }
      // They agree: the longer block, a proved one over an inferred one of
      // the same length.
      // (A block derived from a pair holds its chunk's bytes whole, the
      // cycle over and over: past one cycle, longer covers no more.)
      const std::size_t offered_reach = std::min(offered.size(), KEYSTREAM_PERIOD);
      const std::size_t held_reach = std::min(held.size(), KEYSTREAM_PERIOD);
      if (offered_reach > held_reach || (offered_reach == held_reach && offered_proved && !held_proved)) take();
    }
  }
  return merged;
}

std::string coverage_summary(const Keystream& keystream, std::uint64_t longest_file) {
  std::size_t whole = 0;
  while (whole < keystream.size() && keystream[whole].size() >= KEYSTREAM_PERIOD) ++whole;
  const std::uint64_t needed = (longest_file + CHUNK_SIZE - 1) / CHUNK_SIZE;
  std::string text = whole == 0 ? std::string("Keystream covers no whole chunk from the first")
                                : concat("Keystream covers ", whole == 1 ? "chunk 0" : concat("chunks 0-", std::to_string(whole - 1)),
                                         " (the first ", human_bytes(static_cast<double>(whole) * CHUNK_SIZE),
                                         " of every file)");
  std::vector<std::size_t> after;
  for (std::size_t chunk = whole; chunk < keystream.size(); ++chunk)
    if (keystream[chunk].size() >= KEYSTREAM_PERIOD) after.push_back(chunk);
  if (!after.empty()) text += concat(after.size() == 1 ? " and chunk " : " and chunks ", detail::runs_text(after));
  text += concat("; the longest encrypted file below the start folder needs ", std::to_string(needed), ".");
  return text;
}

}  // namespace dadadev
