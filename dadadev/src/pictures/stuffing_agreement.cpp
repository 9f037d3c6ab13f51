// The rule that turns stuffing estimates into a cycle worth a proof: every
// byte must be backed by two files on their own, and contradicted by none
// that is sure of another.

#include <algorithm>

#include "dadadev/keystream.hpp"
#include "stuffing_estimate.hpp"

namespace dadadev::detail {

namespace {

// Margins of estimates from stuffed picture data (random bytes and encoded
// photos, 100 KB to a full chunk, with and without restart markers): of some
// 13,000 bytes an estimate got wrong yet preferred, none had a margin above
// 14; of those it got right in full chunks, all but 0.3% had 20 or more.
// Estimates from text or zeros taken for picture data were wrong by margins
// of hundreds, at 140 to 830 positions each.
//
// A file backs a byte where its own estimate prefers it at all. Files with
// few stuffed bytes per position (dense photos have one 0xFF in 270 bytes,
// smooth ones one in 900) prefer a wrong byte at 1-2% of positions, each
// its own random one: two files preferring the same wrong byte, which the
// joint estimate prefers too, is a chance of about 1 in 10^6 per chunk, and
// the proof by decoding still stands behind it.
constexpr std::uint32_t kBacking = 1;
// A file is sure of a byte from the same margin: a file sure of another byte
// than the joint estimate's holds no picture data there, or the joint is
// wrong; either way the cycle waits.
constexpr std::uint32_t kConfident = 20;

[[nodiscard]] bool well_formed(const CycleEstimate& estimate) {
  return estimate.cycle.size() == KEYSTREAM_PERIOD && estimate.margin.size() == KEYSTREAM_PERIOD;
}

[[nodiscard]] bool same(const CycleEstimate& a, const CycleEstimate& b) {
  return std::equal(a.cycle.begin(), a.cycle.end(), b.cycle.begin(), b.cycle.end()) && a.margin == b.margin;
}

}  // namespace

AgreedCycle agree_on_cycle(const std::vector<CycleEstimate>& per_file, const CycleEstimate& joint) {
  AgreedCycle agreed;
  if (!well_formed(joint)) return agreed;
  // Copies of one file (a photo kept twice) are one witness, not two.
  std::vector<const CycleEstimate*> files;
  for (const CycleEstimate& estimate : per_file) {
    if (!well_formed(estimate)) continue;
    if (std::none_of(files.begin(), files.end(), [&](const CycleEstimate* seen) { return same(*seen, estimate); }))
      files.push_back(&estimate);
  }
  std::vector<bool> contradicts(files.size(), false);
  std::vector<bool> backs_some(files.size(), false);
  for (std::size_t position = 0; position < KEYSTREAM_PERIOD; ++position) {
    const std::uint8_t byte = joint.cycle[position];
    std::size_t backing = 0;
    bool disputed = false;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const CycleEstimate& file = *files[f];
      const std::uint32_t margin = file.margin[position];
      if (file.cycle[position] == byte) {
        if (margin >= kBacking) {
          ++backing;
          backs_some[f] = true;
        }
      } else if (margin >= kConfident) {
        contradicts[f] = true;
        disputed = true;
      }
    }
    if (backing < 2 || joint.margin[position] == 0) ++agreed.weak_positions;
    if (disputed) ++agreed.disputed_positions;
  }
  for (std::size_t f = 0; f < files.size(); ++f)
    if (backs_some[f] && !contradicts[f]) ++agreed.files_agreeing;
  if (agreed.weak_positions == 0 && agreed.disputed_positions == 0) agreed.cycle = joint.cycle;
  return agreed;
}

}  // namespace dadadev::detail
