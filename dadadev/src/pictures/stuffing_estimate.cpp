#include "stuffing_estimate.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "dadadev/keystream.hpp"

namespace dadadev::detail {

namespace {

// A pair's code: cycle position (9 bits), first byte, next byte, whether a
// restart marker may follow a 0xFF there; an entry is a code and a count.
constexpr unsigned kCodeBits = 26;
constexpr unsigned kCountBits = 6;
constexpr std::uint32_t kMaxCount = (1u << kCountBits) - 1;
static_assert(KEYSTREAM_PERIOD == 1u << 9 && kCodeBits + kCountBits == 32);

[[nodiscard]] constexpr std::uint32_t pair_code(std::size_t position, std::uint8_t first, std::uint8_t next,
                                                bool restart) noexcept {
  return static_cast<std::uint32_t>(position << 17) | (std::uint32_t{first} << 9) | (std::uint32_t{next} << 1) |
         (restart ? 1u : 0u);
}
[[nodiscard]] constexpr std::uint32_t entry_code(std::uint32_t entry) noexcept { return entry >> kCountBits; }
[[nodiscard]] constexpr std::uint32_t entry_count(std::uint32_t entry) noexcept { return entry & kMaxCount; }
[[nodiscard]] constexpr std::size_t entry_position(std::uint32_t entry) noexcept { return entry >> (kCountBits + 17); }
[[nodiscard]] constexpr std::uint8_t entry_first(std::uint32_t entry) noexcept {
  return static_cast<std::uint8_t>(entry >> (kCountBits + 9));
}
[[nodiscard]] constexpr std::uint8_t entry_next(std::uint32_t entry) noexcept {
  return static_cast<std::uint8_t>(entry >> (kCountBits + 1));
}
[[nodiscard]] constexpr bool entry_restart(std::uint32_t entry) noexcept { return ((entry >> kCountBits) & 1u) != 0; }

// At most this many entries are kept (4 MiB): a full chunk of one file fits
// whole. Past it the pairs seen least go first: a true pair of key bytes
// recurs with every stuffed 0xFF at its position, noise seldom does.
constexpr std::size_t kMaxPairs = std::size_t{1} << 20;

using Codes = StuffingEvidence::Entries;

// Sorts the codes of one ring position by their low 17 bits (first byte,
// then next byte and restart flag): two digits of a radix sort through
// `scratch`, or insertion for a few.
void sort_position(std::span<std::uint32_t> codes, std::vector<std::uint32_t>& scratch) {
  if (codes.size() <= 16) {
    for (std::size_t i = 1; i < codes.size(); ++i)
      for (std::size_t k = i; k > 0 && codes[k - 1] > codes[k]; --k) std::swap(codes[k - 1], codes[k]);
    return;
  }
  scratch.resize(codes.size());
  std::array<std::uint32_t, 512> counts{};
  auto pass = [&counts](std::span<const std::uint32_t> from, std::span<std::uint32_t> to, unsigned shift,
                        std::uint32_t mask) {
    std::fill(counts.begin(), counts.begin() + mask + 1, 0u);
    for (const std::uint32_t code : from) ++counts[(code >> shift) & mask];
    std::uint32_t sum = 0;
    for (std::size_t digit = 0; digit <= mask; ++digit) {
      const std::uint32_t here = counts[digit];
      counts[digit] = sum;
      sum += here;
    }
    for (const std::uint32_t code : from) to[counts[(code >> shift) & mask]++] = code;
  };
  pass(codes, scratch, 0, 0x1FF);
  pass(scratch, codes, 9, 0xFF);
}

// Appends `count` sightings of `code`, filling the last entry first.
void push(Codes& entries, std::uint32_t code, std::uint64_t count) {
  if (!entries.empty() && entry_code(entries.back()) == code) {
    const std::uint32_t room = kMaxCount - entry_count(entries.back());
    const auto added = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, count));
    entries.back() += added;
    count -= added;
  }
  for (; count > 0; count -= std::min<std::uint64_t>(count, kMaxCount))
    entries.push_back((code << kCountBits) | static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxCount)));
}

// Sorted codes become entries, in place.
void count_codes(Codes& codes) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < codes.size();) {
    const std::uint32_t code = codes[i];  // the entries written may cover it
    std::size_t same = i + 1;
    while (same < codes.size() && codes[same] == code) ++same;
    for (std::size_t left = same - i; left > 0; left -= std::min<std::size_t>(left, kMaxCount))
      codes[out++] = (code << kCountBits) | static_cast<std::uint32_t>(std::min<std::size_t>(left, kMaxCount));
    i = same;
  }
  codes.resize(out);
}

[[nodiscard]] Codes merged(Codes a, Codes b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Codes out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < a.size() || k < b.size()) {
    const bool from_a = k == b.size() || (i < a.size() && entry_code(a[i]) <= entry_code(b[k]));
    const std::uint32_t entry = from_a ? a[i++] : b[k++];
    push(out, entry_code(entry), entry_count(entry));
  }
  return out;
}

// Drops the pairs seen least until the entries fit the cap.
void keep_within_cap(Codes& entries) {
  for (std::uint64_t floor = 1; entries.size() > kMaxPairs; ++floor) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size();) {
      std::size_t same = i;
      std::uint64_t total = 0;
      for (; same < entries.size() && entry_code(entries[same]) == entry_code(entries[i]); ++same)
        total += entry_count(entries[same]);
      if (total > floor)
        for (; i < same; ++i) entries[out++] = entries[i];
      i = same;
    }
    entries.resize(out);
  }
}

[[nodiscard]] std::uint32_t saturated_sum(std::uint32_t a, std::uint32_t b) noexcept {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

void StuffingEvidence::add(std::span<const std::uint8_t> encrypted, std::size_t position, bool restart_markers) {
  if (position >= CHUNK_SIZE) return;
  encrypted = encrypted.first(std::min(encrypted.size(), CHUNK_SIZE - position));
  if (encrypted.empty()) return;
  if (firsts_.empty()) firsts_.assign(KEYSTREAM_PERIOD * 256, 0);
  bytes_ += encrypted.size();
  // The codes go straight to the place of their ring position (the span
  // visits the positions in turn, so how many each gets is known), then
  // each position's codes are sorted on their own, in cache.
  const std::size_t count = encrypted.size() - 1;
  const std::size_t start = position % KEYSTREAM_PERIOD;
  std::array<std::size_t, KEYSTREAM_PERIOD> next_slot{};
  std::size_t slot = 0;
  for (std::size_t r = 0; r < KEYSTREAM_PERIOD; ++r) {
    next_slot[r] = slot;
    const std::size_t turn = (r + KEYSTREAM_PERIOD - start) % KEYSTREAM_PERIOD;
    slot += count / KEYSTREAM_PERIOD + (turn < count % KEYSTREAM_PERIOD ? 1 : 0);
  }
  const std::array<std::size_t, KEYSTREAM_PERIOD> position_begin = next_slot;
  Codes codes(count);
  std::size_t ring = start;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t first = encrypted[i];
    ++firsts_[ring * 256 + first];
    codes[next_slot[ring]++] = pair_code(ring, first, encrypted[i + 1], restart_markers);
    ring = ring + 1 == KEYSTREAM_PERIOD ? 0 : ring + 1;
  }
  std::vector<std::uint32_t> scratch;
  for (std::size_t r = 0; r < KEYSTREAM_PERIOD; ++r)
    sort_position(std::span(codes).subspan(position_begin[r], next_slot[r] - position_begin[r]), scratch);
  count_codes(codes);
  take(std::move(codes));
}

void StuffingEvidence::take(Entries pairs) {
  pairs_ = merged(std::move(pairs_), std::move(pairs));
  keep_within_cap(pairs_);
}

void StuffingEvidence::merge(const StuffingEvidence& other) {
  if (other.firsts_.empty()) return;
  if (firsts_.empty()) firsts_.assign(KEYSTREAM_PERIOD * 256, 0);
  for (std::size_t i = 0; i < firsts_.size(); ++i) firsts_[i] = saturated_sum(firsts_[i], other.firsts_[i]);
  take(other.pairs_);
  bytes_ += other.bytes_;
}

std::uint64_t StuffingEvidence::bytes() const noexcept { return bytes_; }

namespace {

// Scores, as log-likelihood ratios scaled to integers: a byte a pair of key
// bytes turns into 0xFF gains kGood when the byte after it becomes 0x00 (1
// chance in 256 by accident) and loses kPenalty when it becomes nothing a
// 0xFF may precede (stuffing never fails in entropy-coded data, but a
// misplaced byte of metadata or a marker may). A restart marker after it
// gains far less than 0x00: markers are few beside stuffed bytes, and each
// pair of key bytes that reads a stuffed 0xFF right has 8 neighbours that
// read it as a restart marker instead, which must not score as well.
constexpr std::int64_t kGood = 5;
constexpr std::int64_t kRestartGood = 1;
constexpr std::int64_t kPenalty = 5;
constexpr std::int64_t kStuffingGain = kGood + kPenalty;
constexpr std::int64_t kRestartGain = kRestartGood + kPenalty;
constexpr std::size_t kValues = 256;
// The ring is unrolled: the lap read is scored with this many positions of
// run-in before it and after it, which stand for the rest of the ring. The
// evidence is local: a whole lap of run-in gave the same estimates, byte for
// byte and margin for margin, in the measurements, at 1.6 times the cost.
constexpr std::size_t kRunIn = 128;

using Scores = std::array<std::int64_t, kValues>;

// The transitions of one ring position: for each first byte, how many bytes
// after it fit each next key byte.
class Transitions {
 public:
  Transitions(std::span<const std::uint32_t> pairs, std::span<const std::uint32_t> firsts)
      : pairs_(pairs), firsts_(firsts) {
    begin_.fill(pairs.size());
    for (std::size_t i = pairs.size(); i-- > 0;) begin_[entry_position(pairs[i])] = i;
    for (std::size_t j = KEYSTREAM_PERIOD; j-- > 0;) begin_[j] = std::min(begin_[j], begin_[j + 1]);
  }

  // Bytes at `position` that key byte `key` would make 0xFF (they all have
  // a byte after them).
  [[nodiscard]] std::int64_t candidates(std::size_t position, std::size_t key) const {
    return firsts_.empty() ? 0 : firsts_[position * kValues + (key ^ 0xFF)];
  }

  struct Fit {
    std::uint8_t next = 0;  // a next key byte, or a block of 8 of them
    std::int64_t count = 0;
    std::int64_t gain = 0;  // what the fits add to the score
  };
  // The eight restart markers differ in their low 3 bits only: the next key
  // bytes a byte after a 0xFF fits as a restart marker are an aligned block
  // of 8, and a block is scored whole instead of as 8 bytes.
  static constexpr std::size_t kBlocks = kValues / 8;
  [[nodiscard]] static constexpr std::uint8_t restart_block(std::uint8_t next) noexcept {
    return static_cast<std::uint8_t>((next ^ 0xD0) >> 3);
  }

  // Calls visit(key, fits, blocks) for each key byte at `position` that
  // makes some byte 0xFF with a fitting byte after it: `fits` lists next key
  // bytes that make bytes after it 0x00, `blocks` blocks of next key bytes
  // that make them restart markers, each with the gain of its fits (those of
  // `fits` gain their block's too).
  template <class Visit>
  void each(std::size_t position, Visit&& visit) {
    std::size_t i = begin_[position];
    const std::size_t end = begin_[position + 1];
    while (i < end) {
      const std::uint8_t first = entry_first(pairs_[i]);
      // The entries of a first byte have at most 256 next bytes and 32
      // blocks; those of one pair are side by side.
      std::size_t fits = 0;
      std::size_t blocks = 0;
      for (; i < end && entry_first(pairs_[i]) == first; ++i) {
        const std::uint8_t next = entry_next(pairs_[i]);
        const std::uint32_t count = entry_count(pairs_[i]);
        if (fits > 0 && fits_[fits - 1].next == next)
          fits_[fits - 1].count += count;
        else
          fits_[fits++] = {next, count, 0};
        if (entry_restart(pairs_[i])) {
          const std::uint8_t block = restart_block(next);
          if (block_count_[block] == 0) blocks_[blocks++] = {block, 0, 0};
          block_count_[block] += count;
        }
      }
      for (std::size_t f = 0; f < fits; ++f)
        fits_[f].gain = kStuffingGain * fits_[f].count + kRestartGain * block_count_[fits_[f].next >> 3];
      for (std::size_t b = 0; b < blocks; ++b) {
        blocks_[b].gain = kRestartGain * block_count_[blocks_[b].next];
        block_count_[blocks_[b].next] = 0;
      }
      visit(static_cast<std::size_t>(first ^ 0xFF), std::span<const Fit>(fits_.data(), fits),
            std::span<const Fit>(blocks_.data(), blocks));
    }
  }

 private:
  std::span<const std::uint32_t> pairs_;
  std::span<const std::uint32_t> firsts_;
  std::array<std::size_t, KEYSTREAM_PERIOD + 1> begin_{};
  std::array<std::int64_t, kBlocks> block_count_{};
  std::array<Fit, kValues> fits_{};
  std::array<Fit, kBlocks> blocks_{};
};

// Best scores of the chains ending at the next position, from those ending
// at `position`.
void step_forward(Transitions& transitions, std::size_t position, const Scores& in, Scores& out) {
  Scores base;
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  for (std::size_t key = 0; key < kValues; ++key) {
    base[key] = in[key] - kPenalty * transitions.candidates(position, key);
    best = std::max(best, base[key]);
  }
  out.fill(best);
  std::array<std::int64_t, Transitions::kBlocks> block_best;
  block_best.fill(best);
  transitions.each(position, [&](std::size_t key, std::span<const Transitions::Fit> fits,
                                 std::span<const Transitions::Fit> blocks) {
    for (const auto& fit : fits) out[fit.next] = std::max(out[fit.next], base[key] + fit.gain);
    for (const auto& block : blocks)
      block_best[block.next] = std::max(block_best[block.next], base[key] + block.gain);
  });
  for (std::size_t next = 0; next < kValues; ++next) out[next] = std::max(out[next], block_best[next >> 3]);
}

// Best scores of the chains starting at `position`, from those starting at
// the next one.
void step_backward(Transitions& transitions, std::size_t position, const Scores& in, Scores& out) {
  const std::int64_t best = *std::max_element(in.begin(), in.end());
  std::array<std::int64_t, Transitions::kBlocks> block_best;
  for (std::size_t block = 0; block < Transitions::kBlocks; ++block)
    block_best[block] = *std::max_element(in.begin() + 8 * block, in.begin() + 8 * block + 8);
  out.fill(best);
  transitions.each(position, [&](std::size_t key, std::span<const Transitions::Fit> fits,
                                 std::span<const Transitions::Fit> blocks) {
    for (const auto& fit : fits) out[key] = std::max(out[key], in[fit.next] + fit.gain);
    for (const auto& block : blocks) out[key] = std::max(out[key], block_best[block.next] + block.gain);
  });
  for (std::size_t key = 0; key < kValues; ++key) out[key] -= kPenalty * transitions.candidates(position, key);
}

}  // namespace

CycleEstimate estimate_cycle(const StuffingEvidence& evidence) {
  Transitions transitions(evidence.pairs(), evidence.firsts());
  // Forward up to the lap read, keeping its scores; backward from past its
  // end down to it, where the two meet.
  std::vector<Scores> ahead(KEYSTREAM_PERIOD);
  Scores scores{};
  Scores next{};
  for (std::size_t t = KEYSTREAM_PERIOD - kRunIn; t < 2 * KEYSTREAM_PERIOD; ++t) {
    const std::size_t position = t % KEYSTREAM_PERIOD;
    if (t >= KEYSTREAM_PERIOD) ahead[position] = scores;
    step_forward(transitions, position, scores, next);
    scores.swap(next);
  }
  CycleEstimate estimate;
  estimate.cycle.assign(KEYSTREAM_PERIOD, 0);
  estimate.margin.assign(KEYSTREAM_PERIOD, 0);
  scores.fill(0);
  for (std::size_t t = 2 * KEYSTREAM_PERIOD + kRunIn; t-- > KEYSTREAM_PERIOD;) {
    const std::size_t position = t % KEYSTREAM_PERIOD;
    step_backward(transitions, position, scores, next);
    scores.swap(next);
    if (t >= 2 * KEYSTREAM_PERIOD) continue;
    std::size_t best = 0;
    std::int64_t best_score = std::numeric_limits<std::int64_t>::min();
    std::int64_t second_score = std::numeric_limits<std::int64_t>::min();
    for (std::size_t key = 0; key < kValues; ++key) {
      const std::int64_t total = ahead[position][key] + scores[key];
      if (total > best_score) {
        second_score = best_score;
        best_score = total;
        best = key;
      } else if (total > second_score) {
        second_score = total;
      }
    }
    estimate.cycle[position] = static_cast<std::uint8_t>(best);
    estimate.margin[position] = static_cast<std::uint32_t>(
        std::min<std::int64_t>(best_score - second_score, std::numeric_limits<std::uint32_t>::max()));
  }
  return estimate;
}

}  // namespace dadadev::detail
