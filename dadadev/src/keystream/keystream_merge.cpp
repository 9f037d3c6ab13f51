#include "dadadev/keystream_merge.hpp"

#include <algorithm>
#include <optional>
#include <utility>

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

// The first chunk where a proved block of `incoming` contradicts a proved
// block already merged.
std::optional<std::size_t> first_conflict(const Keystream& merged, const KeystreamOrigins& merged_origins,
                                          const KnownKeystream& incoming) {
  const std::size_t chunks = std::min(merged.size(), incoming.block_count());
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const Bytes& a = merged[chunk];
    const Bytes& b = incoming.blocks()[chunk];
    if (a.empty() || b.empty()) continue;
    if (!is_proved(merged_origins[chunk].source) || !is_proved(incoming.origin(chunk).source)) continue;
    if (!agree(a, b)) return chunk;
  }
  return std::nullopt;
}

}  // namespace

MergedSources merge_sources(std::span<const LabelledKeystream> sources) {
  MergedSources merged;
  Keystream blocks;
  KeystreamOrigins origins;
  std::string suffix;
  std::vector<const std::string*> given_by;  // the label of the source of each merged block
  for (const LabelledKeystream& source : sources) {
    const KnownKeystream& offered_keystream = source.keystream;
    if (!offered_keystream.has_keystream()) continue;
    const std::string& offered_suffix = offered_keystream.suffix();
    if (!suffix.empty() && !equal_ascii_nocase(offered_suffix, suffix)) {
      merged.notes.push_back(concat("Left out ", source.label, ": its suffix ", offered_suffix, " is not ",
                                    suffix, " (another infection)."));
      continue;
    }
    if (const std::optional<std::size_t> chunk = first_conflict(blocks, origins, offered_keystream)) {
      merged.notes.push_back(concat("Left out ", source.label, ": its chunk ", std::to_string(*chunk),
                                    " disagrees with the keystream proved before it (another infection, or a damaged file)."));
      continue;
    }
    if (suffix.empty()) suffix = offered_suffix;
    if (blocks.size() < offered_keystream.block_count()) {
      blocks.resize(offered_keystream.block_count());
      origins.resize(offered_keystream.block_count());
      given_by.resize(offered_keystream.block_count(), nullptr);
    }
    for (std::size_t chunk = 0; chunk < offered_keystream.block_count(); ++chunk) {
      const Bytes& offered = offered_keystream.blocks()[chunk];
      if (offered.empty()) continue;
      const BlockOrigin& offered_origin = offered_keystream.origin(chunk);
      Bytes& held = blocks[chunk];
      BlockOrigin& held_origin = origins[chunk];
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
      const std::size_t offered_reach = cycle_bytes_held(offered.size());
      const std::size_t held_reach = cycle_bytes_held(held.size());
      if (offered_reach > held_reach || (offered_reach == held_reach && offered_proved && !held_proved)) take();
    }
  }
  merged.keystream = KnownKeystream(std::move(blocks), std::move(origins), std::move(suffix));
  return merged;
}

std::string coverage_summary(const Keystream& keystream, std::uint64_t longest_file) {
  const std::size_t whole = leading_whole_chunks(keystream);
  const std::uint64_t needed = (longest_file + CHUNK_SIZE - 1) / CHUNK_SIZE;
  std::string text = whole == 0 ? std::string("Keystream covers no whole chunk from the first")
                                : concat("Keystream covers ", whole == 1 ? "chunk 0" : concat("chunks 0-", std::to_string(whole - 1)),
                                         " (the first ", human_bytes(static_cast<double>(whole) * CHUNK_SIZE),
                                         " of every file)");
  std::vector<std::size_t> after;
  for (std::size_t chunk = whole; chunk < keystream.size(); ++chunk)
    if (covers_whole_chunk(keystream[chunk].size())) after.push_back(chunk);
  if (!after.empty()) text += concat(after.size() == 1 ? " and chunk " : " and chunks ", detail::runs_text(after));
  text += concat("; the longest encrypted file below the start folder needs ", std::to_string(needed), ".");
  return text;
}

}  // namespace dadadev
