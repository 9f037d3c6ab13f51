#include "chunk_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "text.hpp"

namespace dadadev::detail {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t kPeriod = KEYSTREAM_PERIOD;
constexpr std::size_t kValues = 256;

// A rejection more bytes of the same files would not change ...
Rejection for_good(std::string_view reason) { return {std::string(reason), false}; }
// ... and one where chance rather than the data may have spoken.
Rejection by_chance(std::string_view reason) { return {std::string(reason), true}; }

// A window counts as a file's zero run when it stands at least this often in
// the file's sample of the chunk.
constexpr std::uint32_t kMinRepeats = 3;
// How many files must repeat the same window. One file alone never settles a
// cycle: its own records may repeat a window of another byte than zero.
constexpr std::uint64_t kMinAgreeingFiles = 2;
// Zero must be at least this many times as common as any other byte at
// every position of the cycle, in the zero-padded files.
constexpr std::uint64_t kZeroDominance = 2;
// The most common byte must lead the next by this many standard deviations
// of their difference at every position (a chance of about 3e-7 each).
constexpr double kMinZeroLead = 5.0;
// Neighbouring bytes are equal more often than they differ by any one value
// (runs of zeros above all): where the content shows another difference
// ahead of the cycle's by this many standard deviations, the cycle is wrong
// at one of the two positions.
constexpr double kMinNeighbourLead = 5.0;
// Every other content window is counted for it: the tables it catches lead
// by thousands of counts, and counting every window took as long as all the
// rest of the counting.
constexpr std::uint64_t kNeighbourStride = 2;
// Half of the evidence contradicts the whole when it prefers another byte by
// this many standard deviations.
constexpr double kMinHalfLead = 3.0;
// So many positions must show zero plainly before the others are aligned to
// them: the reading of the chunk as zero-rich rests on them.
constexpr std::size_t kMinStrongPositions = 384;
// Per-position alignment: the best shift must beat the next by this many
// nats of log-likelihood (e^20: odds of 5e8 to one).
constexpr double kMinMarginNats = 20.0;
// The leading bytes of typed files must point to one value.
constexpr std::uint64_t kMinAgreeingSignatures = 3;
constexpr double kMinSignatureShare = 0.8;
// A failed checksum is forgiven (a damaged file) only when passing ones
// outnumber failures this many times and prove every position it touches.
constexpr std::uint64_t kPassesPerForgivenFailure = 20;
// Text files judge a position of the first chunk's cycle from this many bytes
// on; under 95% text bytes there, the position is doubtful.
constexpr std::uint64_t kMinTextBytesToJudge = 64;

// Four lanes, so the multiplications do not wait on one another.
std::uint64_t window_hash(const std::uint8_t* window) {
  std::uint64_t lane[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
  for (std::size_t i = 0; i < kPeriod; i += 32)
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t word;
      std::memcpy(&word, window + i + 8 * k, 8);
      lane[k] = (lane[k] ^ word) * 0xFF51AFD7ED558CCDull;
      lane[k] ^= lane[k] >> 32;
    }
  std::uint64_t hash = lane[0];
  for (std::size_t k = 1; k < 4; ++k) {
    hash = (hash ^ lane[k]) * 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 29;
  }
  return hash;
}

inline void count_window(std::uint32_t* counts, const std::uint8_t* window, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) ++counts[j * kValues + window[j]];
}

// Each byte of the window XOR the byte after it (the next window's first,
// for the last, when `available` reaches it): the keystream's own difference
// between the two positions XOR the plain bytes'.
inline void count_neighbours(std::uint32_t* counts, const std::uint8_t* window, std::size_t n, std::size_t available) {
  const std::size_t pairs = std::min(n, available - 1);
  for (std::size_t j = 0; j < pairs; ++j) ++counts[j * kValues + (window[j] ^ window[j + 1])];
}

template <std::size_t Len>
inline void walsh_hadamard_stage(double* a) {
  for (std::size_t i = 0; i < kValues; i += 2 * Len)
    for (std::size_t j = 0; j < Len; ++j) {
      const double u = a[i + j], v = a[i + j + Len];
      a[i + j] = u + v;
      a[i + j + Len] = u - v;
    }
}

// The fast Walsh-Hadamard transform: XOR-convolutions become products.
// Stages of a length known when compiled become vector code; the first two
// are done together, four values at a time (the same sums in the same order).
void walsh_hadamard(std::array<double, kValues>& values) {
  double* a = values.data();
  for (std::size_t i = 0; i < kValues; i += 4) {
    const double s0 = a[i] + a[i + 1], d0 = a[i] - a[i + 1];
    const double s1 = a[i + 2] + a[i + 3], d1 = a[i + 2] - a[i + 3];
    a[i] = s0 + s1;
    a[i + 1] = d0 + d1;
    a[i + 2] = s0 - s1;
    a[i + 3] = d0 - d1;
  }
  walsh_hadamard_stage<4>(a);
  walsh_hadamard_stage<8>(a);
  walsh_hadamard_stage<16>(a);
  walsh_hadamard_stage<32>(a);
  walsh_hadamard_stage<64>(a);
  walsh_hadamard_stage<128>(a);
}

// Bytes text is made of: printable ASCII, tab and line ends, and the bytes
// that may stand in UTF-8's multi-byte sequences (never C0, C1, F5-FF).
constexpr bool text_byte(std::size_t b) noexcept {
  return b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E) || (b >= 0x80 && b <= 0xBF) ||
         (b >= 0xC2 && b <= 0xF4);
}

// The cycle's reading of the data rests on zero being the most common
// plaintext byte. Text has no zero bytes: if XORing every byte of the
// decrypted data with one other value makes it almost all text, the data
// were text (or UTF-16 text), and the "zero" a space or a letter.
bool reads_as_text_otherwise(const std::array<std::vector<std::uint32_t>, 2>& tables, const Cycle& cycle) {
  // The decrypted bytes' histogram: positions sharing a key byte are summed
  // first (vector code), then moved by that byte once.
  std::array<std::uint16_t, kPeriod> order;
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::sort(order.begin(), order.end(), [&cycle](std::uint16_t a, std::uint16_t b) { return cycle[a] < cycle[b]; });
  std::array<double, kValues> plain{};
  double total = 0;
  std::array<std::uint64_t, kValues> sum;
  for (std::size_t first = 0, next = 0; first < kPeriod; first = next) {
    const std::uint8_t key = cycle[order[first]];
    sum.fill(0);
    for (next = first; next < kPeriod && cycle[order[next]] == key; ++next)
      for (const std::vector<std::uint32_t>& counts : tables) {
        const std::uint32_t* row = &counts[std::size_t{order[next]} * kValues];
        for (std::size_t value = 0; value < kValues; ++value) sum[value] += row[value];
      }
    for (std::size_t value = 0; value < kValues; ++value) {
      plain[value ^ key] += static_cast<double>(sum[value]);
      total += static_cast<double>(sum[value]);
    }
  }
  if (total == 0) return false;
  // text[v] = the bytes that read as text once XORed with v, for every v at
  // once: an XOR-correlation, a product after the transform (exact in doubles
  // for these counts).
  std::array<double, kValues> text{};
  for (std::size_t b = 0; b < kValues; ++b) text[b] = text_byte(b) ? 1.0 : 0.0;
  walsh_hadamard(plain);
  walsh_hadamard(text);
  for (std::size_t i = 0; i < kValues; ++i) plain[i] *= text[i];
  walsh_hadamard(plain);
  for (std::size_t v = 1; v < kValues; ++v)
    if (plain[v] / kValues * 50 >= total * 49) return true;  // 98%
  return false;
}

// One position's counts over several tables.
using Row = std::array<std::uint32_t, kValues>;

// The sum of two tables' rows, and its largest count.
std::uint32_t sum_row(Row& row, const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                      std::size_t position) {
  const std::uint32_t* x = &a[position * kValues];
  const std::uint32_t* y = &b[position * kValues];
  std::uint32_t top = 0;
  for (std::size_t value = 0; value < kValues; ++value) {
    row[value] = x[value] + y[value];
    top = std::max(top, row[value]);
  }
  return top;
}

// Whether any count of the row exceeds the one of `key`.
bool beaten(const std::uint32_t* row, std::uint8_t key) {
  const std::uint32_t own = row[key];
  bool any = false;
  for (std::size_t value = 0; value < kValues; ++value) any |= row[value] > own;
  return any;
}

// Plain loops over a row: the compiler makes them vector code.
std::uint32_t row_max(const std::uint32_t* row) {
  std::uint32_t top = 0;
  for (std::size_t value = 0; value < kValues; ++value) top = std::max(top, row[value]);
  return top;
}


// Whether part of the evidence clearly prefers another byte than `key` at a
// position: by a lead beyond chance, not by noise in a smaller sample.
bool contradicts(const std::uint32_t* row, std::uint8_t key) {
  if (!beaten(row, key)) return false;
  const std::uint32_t top = row_max(row);
  const double lead = static_cast<double>(top) - row[key];
  return lead > 0 && lead >= kMinHalfLead * std::sqrt(static_cast<double>(top) + row[key]);
}

// The key byte under which one position's bytes are most likely, given the
// transformed log-distribution of plaintext bytes, and by how many nats it
// beats the next.
struct Alignment {
  std::uint8_t shift = 0;
  double margin = 0;
};

Alignment align(const std::uint32_t* counts, const std::array<double, kValues>& transformed_log_p) {
  std::array<double, kValues> likelihood{};
  for (std::size_t value = 0; value < kValues; ++value) likelihood[value] = counts[value];
  walsh_hadamard(likelihood);
  for (std::size_t i = 0; i < kValues; ++i) likelihood[i] *= transformed_log_p[i];
  walsh_hadamard(likelihood);  // likelihood[s] * 256 = sum over c of counts[c] * log p(c ^ s)
  std::size_t best = 0;
  for (std::size_t s = 1; s < kValues; ++s)
    if (likelihood[s] > likelihood[best]) best = s;
  double second = -INFINITY;
  for (std::size_t s = 0; s < kValues; ++s)
    if (s != best) second = std::max(second, likelihood[s]);
  return {static_cast<std::uint8_t>(best), (likelihood[best] - second) / kValues};
}

// Near-twins share at least this many anchors, and this share of the
// fewer anchors of the two: builds of one program, a database and its
// backup. Independent files share a library's code at most.
constexpr std::size_t kMinTwinAnchors = 4;
constexpr std::size_t kTwinShareDivisor = 4;  // a quarter

// Anchors of a file's content that the keystream does not change: within a
// chunk, a byte XOR the byte one cycle further on is the plaintext's own
// difference, so files holding the same stretches (at the same or shifted
// offsets) show the same differences. A rolling hash over the last 64
// differences, kept where its top byte is zero (one place in 256) and the
// differences are not mostly zero (runs of padding): sorted, each once.
std::vector<std::uint64_t> content_anchors(std::span<const ChunkSlice> slices) {
  static const std::array<std::uint64_t, kValues> gear = [] {
    std::array<std::uint64_t, kValues> table{};
    std::uint64_t state = 0x243F6A8885A308D3ull;
    for (std::uint64_t& entry : table) {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      entry = z ^ (z >> 31);
    }
    return table;
  }();
  constexpr std::size_t kSpan = 64;
  constexpr unsigned kMinNonZero = 16;
  std::vector<std::uint64_t> anchors;
  for (const ChunkSlice& slice : slices) {
    const std::uint8_t* b = slice.bytes.data();
    const std::size_t n = slice.bytes.size();
    std::uint64_t h = 0;
    unsigned nonzero = 0;
    for (std::size_t i = 0; i + kPeriod < n; ++i) {
      const std::uint8_t d = b[i] ^ b[i + kPeriod];
      h = (h << 1) + gear[d];
      nonzero += d != 0;
      if (i >= kSpan) nonzero -= (b[i - kSpan] ^ b[i - kSpan + kPeriod]) != 0;
      if (i + 1 >= kSpan && (h >> 56) == 0 && nonzero >= kMinNonZero) anchors.push_back(h);
    }
  }
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  return anchors;
}

// A file whose leading bytes disagree with a candidate (a damaged one, a
// wrong name) is forgiven when this many files agree for each.
constexpr std::size_t kSignaturesPerDisagreement = 4;

// The hash of each whole window, in order.
std::vector<std::uint64_t> window_hashes(std::span<const ChunkSlice> slices) {
  std::vector<std::uint64_t> hashes;
  for (const ChunkSlice& slice : slices)
    for (std::size_t at = 0; at + kPeriod <= slice.bytes.size(); at += kPeriod)
      hashes.push_back(window_hash(slice.bytes.data() + at));
  return hashes;
}

// The hashes that stand twice or more in `sorted`.
std::vector<std::uint64_t> repeated_among(const std::vector<std::uint64_t>& sorted) {
  std::vector<std::uint64_t> repeated;
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i] == sorted[i - 1] && (repeated.empty() || repeated.back() != sorted[i])) repeated.push_back(sorted[i]);
  return repeated;
}

// For each window, whether its hash is among `set` (sorted).
std::vector<bool> flags_of(const std::vector<std::uint64_t>& hashes, const std::vector<std::uint64_t>& set) {
  std::vector<bool> flags(hashes.size(), false);
  if (set.empty()) return flags;
  for (std::size_t i = 0; i < hashes.size(); ++i) flags[i] = std::binary_search(set.begin(), set.end(), hashes[i]);
  return flags;
}

// The window of `slices` whose hash stands most often in `hashes` (theirs, in
// order), with how often it stands byte for byte.
std::optional<Cycle> most_repeated_of(std::span<const ChunkSlice> slices, const std::vector<std::uint64_t>& hashes,
                                      std::uint32_t& times) {
  times = 0;
  std::vector<std::uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t best = 0;
  std::size_t best_run = 1;
  for (std::size_t i = 0, j = 0; i < sorted.size(); i = j) {
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    if (j - i > best_run) {
      best_run = j - i;
      best = sorted[i];
    }
  }
  if (best_run < 2) return std::nullopt;
  const std::uint8_t* first = nullptr;
  std::size_t index = 0;
  for (const ChunkSlice& slice : slices)
    for (std::size_t at = 0; at + kPeriod <= slice.bytes.size(); at += kPeriod, ++index) {
      if (hashes[index] != best) continue;
      const std::uint8_t* window = slice.bytes.data() + at;
      if (first == nullptr) first = window;
      if (std::memcmp(first, window, kPeriod) == 0) ++times;
    }
  if (times < 2) {
    times = 0;
    return std::nullopt;
  }
  Cycle window;
  std::memcpy(window.data(), first, kPeriod);
  return window;
}

}  // namespace

std::optional<Cycle> most_repeated_window(std::span<const ChunkSlice> slices, std::uint32_t& times) {
  return most_repeated_of(slices, window_hashes(slices), times);
}

ChunkEvidence::ChunkEvidence(std::size_t chunk) { reset(chunk); }

void ChunkEvidence::reset(std::size_t chunk) {
  chunk_ = chunk;
  files_ = 0;
  zero_files_ = 0;
  for (std::vector<std::uint32_t>& table : content_) table.assign(kPeriod * kValues, 0);
  neighbours_.assign(kPeriod * kValues, 0);
  neighbour_turn_ = 0;
  // Only the first chunk's statistics use every file.
  rest_.assign(chunk == 0 ? kPeriod * kValues : 0, 0);
  text_.assign(chunk == 0 ? kPeriod * kValues : 0, 0);
  repeats_.clear();
  group_contents_.clear();
  group_anchors_.clear();
  anchor_group_.clear();
  twins_ = 0;
  group_of_rank_.clear();
  seen_of_rank_.clear();
  sightings_.clear();
}

void ChunkEvidence::count(std::span<const ChunkSlice> slices, FileKind kind, bool odd_group,
                          const std::vector<bool>& padding) {
  // Each byte counts once, in the table of its kind. The most common byte is
  // learnt from content, not from padding: padding may be 0xFF as well as
  // zero, and its repeated windows would outvote the content. Later chunks
  // learn from the zero-padded kinds alone.
  std::uint32_t* content = nullptr;
  std::uint32_t* repeated = nullptr;
  if (kind == FileKind::zero_padded) {
    content = content_[odd_group ? 1 : 0].data();
    if (chunk_ == 0) repeated = rest_.data();
  } else if (chunk_ == 0) {
    content = repeated = kind == FileKind::text ? text_.data() : rest_.data();
  }
  if (content == nullptr) return;
  std::size_t whole = 0;  // index of the next whole window, for `padding`
  for (const ChunkSlice& slice : slices) {
    const std::uint8_t* bytes = slice.bytes.data();
    const std::size_t size = slice.bytes.size();
    // Window by window: a position's row is j * 256, no division per byte.
    for (std::size_t at = 0; at < size; at += kPeriod) {
      const std::size_t n = std::min(kPeriod, size - at);
      const bool is_padding = n == kPeriod && !padding.empty() && padding[whole++];
      std::uint32_t* table = is_padding ? repeated : content;
      if (table != nullptr) count_window(table, bytes + at, n);
      if (kind == FileKind::zero_padded && !is_padding && neighbour_turn_++ % kNeighbourStride == 0)
        count_neighbours(neighbours_.data(), bytes + at, n, size - at);
    }
  }
}

void ChunkEvidence::add_more(std::span<const ChunkSlice> slices, std::uint64_t rank) {
  const std::vector<std::uint64_t> hashes = window_hashes(slices);
  std::vector<std::uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  // Padding: a window that repeats among the new bytes, or one the file
  // showed before.
  std::vector<std::uint64_t>& seen = seen_of_rank_.at(rank);
  std::vector<std::uint64_t> padding = repeated_among(sorted);
  std::set_intersection(sorted.begin(), sorted.end(), seen.begin(), seen.end(), std::back_inserter(padding));
  std::sort(padding.begin(), padding.end());
  const std::size_t before = seen.size();
  seen.insert(seen.end(), sorted.begin(), sorted.end());
  std::inplace_merge(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
  count(slices, FileKind::zero_padded, (group_of_rank_.at(rank) & 1) != 0, flags_of(hashes, padding));
}

std::uint64_t ChunkEvidence::add_file(std::span<const ChunkSlice> slices, FileKind kind,
                                      std::span<const FixedByte> fixed) {
  ++files_;
  const bool zero = kind == FileKind::zero_padded;
  const std::uint64_t rank = zero_files_;
  std::uint32_t group = 0;
  std::vector<bool> padding;
  if (zero) {
    ++zero_files_;
    // Copies of one file count once: the same bytes say the same thing.
    // So do near-twins: files that share much of their content.
    const std::vector<std::uint64_t> hashes = window_hashes(slices);
    std::uint64_t content = 0xCBF29CE484222325ull;
    for (const std::uint64_t hash : hashes) content = (content ^ hash) * 0x100000001B3ull;
    auto it = std::find(group_contents_.begin(), group_contents_.end(), content);
    group = static_cast<std::uint32_t>(it - group_contents_.begin());
    const std::vector<std::uint64_t> anchors = content_anchors(slices);
    if (it == group_contents_.end()) {
      std::unordered_map<std::uint32_t, std::size_t> shared;
      for (const std::uint64_t anchor : anchors)
        if (const auto owner = anchor_group_.find(anchor); owner != anchor_group_.end()) ++shared[owner->second];
      std::optional<std::uint32_t> twin;
      for (const auto& [other, count] : shared) {
        const std::size_t fewer = std::min(anchors.size(), group_anchors_[other]);
        if (count >= kMinTwinAnchors && count * kTwinShareDivisor >= fewer && (!twin || other < *twin)) twin = other;
      }
      if (twin) {
        group = *twin;
        ++twins_;
      } else {
        group_contents_.push_back(content);
        group_anchors_.push_back(0);
      }
    } else {
      ++twins_;
    }
    for (const std::uint64_t anchor : anchors)
      if (anchor_group_.emplace(anchor, group).second) ++group_anchors_[group];
    group_of_rank_.push_back(group);
    std::vector<std::uint64_t> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    padding = flags_of(hashes, repeated_among(sorted));
    seen_of_rank_.push_back(std::move(sorted));

    std::uint32_t times = 0;
    const std::optional<Cycle> window = most_repeated_of(slices, hashes, times);
    if (window && times >= kMinRepeats) repeats_.push_back({*window, times, group});
  }
  count(slices, kind, (group & 1) != 0, padding);

  if (!fixed.empty() && !slices.empty() && slices.front().offset == 0) {
    const ByteView head = slices.front().bytes;
    Sighting sighting;
    for (const FixedByte& known : fixed)
      if (known.offset < kPeriod && known.offset < head.size())
        sighting.key_bytes.emplace_back(static_cast<std::uint16_t>(known.offset),
                                        static_cast<std::uint8_t>(head[known.offset] ^ known.value));
    if (!sighting.key_bytes.empty()) sightings_.push_back(std::move(sighting));
  }
  return rank;
}

std::optional<Candidate> ChunkEvidence::from_zero_windows(Rejection& rejected) const {
  if (zero_files_ == 0) {
    rejected = for_good("no program, library, database or disk image reaches it");
    return std::nullopt;
  }
  struct Group {
    const Cycle* window;
    std::uint64_t files = 0;
    std::uint64_t windows = 0;
    std::vector<std::uint32_t> members;
  };
  std::vector<Group> groups;
  for (const RepeatedWindow& repeated : repeats_) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&repeated](const Group& g) { return *g.window == repeated.window; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{&repeated.window, 0, 0, {}});
    // Copies of one file count as one file.
    if (std::find(it->members.begin(), it->members.end(), repeated.group) == it->members.end()) {
      it->members.push_back(repeated.group);
      ++it->files;
    }
    it->windows += repeated.count;
  }
  if (groups.empty()) {
    rejected = for_good("no run of zero bytes spans a whole window");
    return std::nullopt;
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.files != b.files ? a.files > b.files : a.windows > b.windows;
  });
  const Group& best = groups.front();
  if (best.files < kMinAgreeingFiles) {
    rejected = for_good("too few repeated zero windows");
    return std::nullopt;
  }
  if (groups.size() > 1 && groups[1].files * 2 >= best.files) {
    rejected = for_good("files repeat different windows");
    return std::nullopt;
  }
  // Zero, read through the window, must be the most common byte everywhere.
  Row row;
  for (std::size_t position = 0; position < kPeriod; ++position) {
    sum_row(row, content_[0], content_[1], position);
    const std::uint8_t key = (*best.window)[position];
    const std::uint64_t zero = row[key];
    row[key] = 0;
    const std::uint64_t other = row_max(row.data());
    if (zero < kZeroDominance * other || zero == 0) {
      rejected = for_good("zero bytes do not stand out at every position");
      return std::nullopt;
    }
  }
  if (neighbours_contradict(*best.window)) {
    rejected = for_good(kNeighboursDisagree);
    return std::nullopt;
  }
  Candidate candidate;
  candidate.cycle = *best.window;
  candidate.files = files_;
  candidate.window_files = best.files;
  candidate.zero_windows = best.windows;
  return candidate;
}

std::optional<Candidate> ChunkEvidence::from_zero_modes(Rejection& rejected) const {
  if (zero_files_ == 0) {
    rejected = for_good("no program, library, database or disk image reaches it");
    return std::nullopt;
  }
  // One file alone never settles a cycle: its own records (an array of the
  // number 1, say) may make another byte the most common at some positions.
  if (group_contents_.size() < kMinAgreeingFiles) {
    rejected = for_good(kFewerThanTwoFiles);
    return std::nullopt;
  }
  // Both halves of the evidence must say the same: the distinct files of odd
  // and of even rank. Where zero stands out from the next byte beyond chance,
  // and neither half prefers another, the most common byte is the cycle's.
  const std::vector<std::uint32_t>& even = content_[0];
  const std::vector<std::uint32_t>& odd = content_[1];
  Cycle cycle{};
  PositionSet weak;
  std::size_t splits = 0;  // weak positions where a half prefers another byte
  Row row;
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t most = sum_row(row, even, odd, position);
    if (most == 0) {
      rejected = for_good("too few bytes");
      return std::nullopt;
    }
    std::size_t first = 0;
    while (row[first] != most) ++first;
    const auto key = static_cast<std::uint8_t>(first);
    cycle[position] = key;
    const double top = row[key];
    row[key] = 0;
    const double second = row_max(row.data());
    if ((top - second) < kMinZeroLead * std::sqrt(top + second)) {
      weak.set(position);
    } else if (contradicts(&odd[position * kValues], key) || contradicts(&even[position * kValues], key)) {
      weak.set(position);
      ++splits;
    }
    // Past this many weak positions the chunk is left out: no need to look
    // further.
    if (weak.count() > kPeriod - kMinStrongPositions) {
      rejected = by_chance(splits * 2 > weak.count() ? kFilesDisagree : kZeroLeadTooSmall);
      return std::nullopt;
    }
  }
  // The rest are settled by the whole shape of their bytes' distribution,
  // which the strong positions show, in the whole and in both halves alike.
  // The distribution of the chunk's plain bytes, read through the cycle at
  // every position but those of `skip`, ready for align().
  const auto plain_profile = [&](const PositionSet& skip) {
    std::array<std::uint64_t, kValues> plain{};
    std::uint64_t total = 0;
    for (std::size_t position = 0; position < kPeriod; ++position) {
      if (skip.test(position)) continue;
      sum_row(row, even, odd, position);
      for (std::size_t value = 0; value < kValues; ++value) {
        plain[value ^ cycle[position]] += row[value];
        total += row[value];
      }
    }
    std::array<double, kValues> log_p{};
    for (std::size_t value = 0; value < kValues; ++value)
      log_p[value] = std::log((static_cast<double>(plain[value]) + 0.5) / (static_cast<double>(total) + 0.5 * kValues));
    walsh_hadamard(log_p);
    return log_p;
  };
  if (weak.any()) {
    const std::array<double, kValues> log_p = plain_profile(weak);
    for (std::size_t position = 0; position < kPeriod; ++position) {
      if (!weak.test(position)) continue;
      sum_row(row, even, odd, position);
      const Alignment whole = align(row.data(), log_p);
      if (whole.margin < kMinMarginNats || align(&odd[position * kValues], log_p).shift != whole.shift ||
          align(&even[position * kValues], log_p).shift != whole.shift) {
        rejected = by_chance(kZeroLeadTooSmall);
        return std::nullopt;
      }
      cycle[position] = whole.shift;
    }
  }
  // Tables of pointers or records that every large program holds alike
  // (the same byte in the same field of each 8-byte record) can outnumber
  // zero at their positions in every file, and no count of files tells
  // them apart. Their neighbours do: next to such a field the bytes are
  // equal only when the field is zero.
  if (neighbours_contradict(cycle)) {
    rejected = for_good(kNeighboursDisagree);
    return std::nullopt;
  }
  // Records of a power-of-two size whose field holds one byte other than
  // zero (tables that builds of one source share, whatever their offsets)
  // make that byte the most common at its positions, in every file alike.
  // The rest of those positions' bytes still says which byte is zero: each
  // position, read through the cycle, must be shaped like the whole chunk
  // with no other shift decisively better.
  {
    const std::array<double, kValues> log_p = plain_profile(PositionSet{});
    for (std::size_t position = 0; position < kPeriod; ++position) {
      sum_row(row, even, odd, position);
      const Alignment best = align(row.data(), log_p);
      if (best.shift != cycle[position] && best.margin >= kMinMarginNats) {
        rejected = for_good(kShapedOtherwise);
        return std::nullopt;
      }
    }
  }
  Candidate candidate;
  candidate.cycle = cycle;
  candidate.files = files_;
  candidate.zero_files = group_contents_.size();
  candidate.twins = twins_;
  return candidate;
}

std::optional<Candidate> ChunkEvidence::from_statistics(Rejection& rejected) const {
  // Every file's bytes, each counted once in the table of its kind.
  std::vector<std::uint32_t> all(kPeriod * kValues);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = content_[0][i] + content_[1][i] + rest_[i] + text_[i];
  // Align every position's histogram with the whole chunk's, by the shift
  // that makes its bytes most likely under the chunk's distribution.
  std::array<std::uint8_t, kPeriod> shift{};
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* counts = &all[position * kValues];
    shift[position] = static_cast<std::uint8_t>(std::max_element(counts, counts + kValues) - counts);
  }
  std::array<double, kPeriod> margin{};
  for (int round = 0; round < 4; ++round) {
    std::array<double, kValues> aligned{};
    double total = 0;
    for (std::size_t position = 0; position < kPeriod; ++position)
      for (std::size_t value = 0; value < kValues; ++value) {
        const double n = all[position * kValues + value];
        aligned[value ^ shift[position]] += n;
        total += n;
      }
    std::array<double, kValues> log_p{};
    for (std::size_t value = 0; value < kValues; ++value)
      log_p[value] = std::log((aligned[value] + 0.5) / (total + 0.5 * kValues));
    walsh_hadamard(log_p);

    bool changed = false;
    for (std::size_t position = 0; position < kPeriod; ++position) {
      const Alignment best = align(&all[position * kValues], log_p);
      margin[position] = best.margin;
      if (best.shift != shift[position]) {
        shift[position] = best.shift;
        changed = true;
      }
    }
    if (!changed) break;
  }

  // Each typed file's leading bytes point to the byte XORed over the
  // aligned cycle; they must agree.
  std::array<std::uint64_t, kValues> votes{};
  std::uint64_t consistent = 0, inconsistent = 0;
  for (const Sighting& sighting : sightings_) {
    const std::uint8_t first = sighting.key_bytes.front().second ^ shift[sighting.key_bytes.front().first];
    const bool agree = std::all_of(sighting.key_bytes.begin(), sighting.key_bytes.end(), [&](const auto& known) {
      return static_cast<std::uint8_t>(known.second ^ shift[known.first]) == first;
    });
    if (agree) {
      ++votes[first];
      ++consistent;
    } else {
      ++inconsistent;
    }
  }
  const std::size_t anchor = static_cast<std::size_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
  if (votes[anchor] < kMinAgreeingSignatures) {
    rejected = for_good("too few files with a known signature");
    return std::nullopt;
  }
  if (static_cast<double>(votes[anchor]) < kMinSignatureShare * static_cast<double>(consistent + inconsistent)) {
    rejected = for_good("the signatures of the files disagree");
    return std::nullopt;
  }

  Candidate candidate;
  for (std::size_t position = 0; position < kPeriod; ++position) {
    candidate.cycle[position] = static_cast<std::uint8_t>(shift[position] ^ anchor);
    if (!(margin[position] >= kMinMarginNats)) candidate.doubtful.set(position);
  }
  // Positions that typed files fix exactly settle what statistics left open
  // and must agree with what they settled.
  std::map<std::uint16_t, std::array<std::uint32_t, kValues>> exact;
  for (const Sighting& sighting : sightings_)
    for (const auto& [position, key] : sighting.key_bytes) ++exact[position][key];
  for (const auto& [position, counts] : exact) {
    const std::size_t key = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    std::uint64_t all = 0;
    for (const std::uint32_t n : counts) all += n;
    const bool settled = counts[key] >= kMinAgreeingSignatures &&
                         static_cast<double>(counts[key]) >= kMinSignatureShare * static_cast<double>(all);
    if (!settled) continue;
    if (candidate.doubtful.test(position)) {
      candidate.cycle[position] = static_cast<std::uint8_t>(key);
      candidate.doubtful.reset(position);
    } else if (candidate.cycle[position] != key) {
      rejected = for_good("the statistics contradict the file signatures");
      return std::nullopt;
    }
  }
  candidate.files = files_;
  candidate.signatures = votes[anchor];
  return candidate;
}

std::optional<Candidate> ChunkEvidence::propose(Rejection& rejected) const {
  if (files_ == 0) {
    rejected = for_good("no file reaches it");
    return std::nullopt;
  }
  // Every way that names a cycle must name the same one: zero windows and the
  // most common bytes everywhere, the first chunk's statistics wherever they
  // are sure.
  Rejection window_rejected, mode_rejected, statistics_rejected;
  // Both readings of the zero-padded kinds rest on zero being their most
  // common byte: not so if the data read as text. (The two ways mostly name
  // one cycle: it is judged once.)
  std::optional<std::pair<Cycle, bool>> text;
  const auto unless_text = [&](std::optional<Candidate>& way, Rejection& way_rejected) {
    if (!way) return;
    if (!text || text->first != way->cycle) text.emplace(way->cycle, reads_as_text_otherwise(content_, way->cycle));
    if (text->second) {
      way.reset();
      way_rejected = by_chance(kReadsAsText);
    }
  };
  std::optional<Candidate> zero_modes = from_zero_modes(mode_rejected);
  unless_text(zero_modes, mode_rejected);
  // After the first chunk nothing anchors the padding's byte: repeated
  // windows only count when the content's most common bytes say the same.
  if (chunk_ != 0 && !zero_modes) {
    rejected = mode_rejected;
    return std::nullopt;
  }
  std::optional<Candidate> windows = from_zero_windows(window_rejected);
  unless_text(windows, window_rejected);
  std::optional<Candidate> statistics;
  if (chunk_ == 0) statistics = from_statistics(statistics_rejected);

  std::optional<Candidate> chosen;
  for (std::optional<Candidate>* way : {&windows, &zero_modes, &statistics}) {
    if (!*way) continue;
    if (!chosen) {
      chosen = **way;
      continue;
    }
    for (std::size_t position = 0; position < kPeriod; ++position) {
      const bool sure = !chosen->doubtful.test(position) && !(*way)->doubtful.test(position);
      if (sure && chosen->cycle[position] != (*way)->cycle[position]) {
        rejected = for_good("the kinds of evidence point to different cycles");
        return std::nullopt;
      }
    }
    // Where one is doubtful, the other may settle it.
    for (std::size_t position = 0; position < kPeriod; ++position)
      if (chosen->doubtful.test(position) && !(*way)->doubtful.test(position)) {
        chosen->cycle[position] = (*way)->cycle[position];
        chosen->doubtful.reset(position);
      }
    chosen->window_files = std::max(chosen->window_files, (*way)->window_files);
    chosen->zero_windows = std::max(chosen->zero_windows, (*way)->zero_windows);
    chosen->zero_files = std::max(chosen->zero_files, (*way)->zero_files);
    chosen->twins = std::max(chosen->twins, (*way)->twins);
    chosen->signatures = std::max(chosen->signatures, (*way)->signatures);
  }
  if (!chosen) {
    rejected = chunk_ == 0 ? statistics_rejected : (zero_files_ > 0 ? mode_rejected : window_rejected);
    return chosen;
  }
  if (chunk_ == 0) mark_what_text_contradicts(*chosen);
  if (const std::string_view against = contradicted(*chosen); !against.empty()) {
    rejected = for_good(against);
    return std::nullopt;
  }
  return chosen;
}

bool ChunkEvidence::neighbours_contradict(const Cycle& cycle) const {
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* row = &neighbours_[position * kValues];
    const auto expected = static_cast<std::uint8_t>(cycle[position] ^ cycle[(position + 1) % kPeriod]);
    const std::uint32_t top = row_max(row);
    const double lead = static_cast<double>(top) - row[expected];
    if (lead > 0 && lead >= kMinNeighbourLead * std::sqrt(static_cast<double>(top) + row[expected])) return true;
  }
  return false;
}

std::string_view ChunkEvidence::contradicted(const Candidate& candidate) const {
  // The fixed leading bytes of typed files must agree with the cycle: zero
  // runs of files padded with another byte would otherwise name a cycle
  // off by that byte everywhere.
  std::size_t agree = 0, disagree = 0;
  for (const Sighting& sighting : sightings_) {
    const bool all = std::all_of(sighting.key_bytes.begin(), sighting.key_bytes.end(),
                                 [&](const auto& known) { return candidate.cycle[known.first] == known.second; });
    ++(all ? agree : disagree);
  }
  if (disagree > 0 && agree < kSignaturesPerDisagreement * disagree) return "the file signatures contradict it";
  return {};
}

void ChunkEvidence::mark_what_text_contradicts(Candidate& candidate) const {
  // Text files decrypted with a right cycle hold text bytes alone; where they
  // do not, the position is doubtful until a checksum proves it.
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* row = &text_[position * kValues];
    std::uint64_t total = 0, text = 0;
    for (std::size_t value = 0; value < kValues; ++value) {
      total += row[value];
      if (text_byte(value ^ candidate.cycle[position])) text += row[value];
    }
    if (total >= kMinTextBytesToJudge && text * 20 < total * 19) candidate.doubtful.set(position);
  }
}

ChunkVerdict ChunkEvidence::judge(const Candidate& candidate, const CheckTally& checks) {
  ChunkVerdict verdict;
  if (checks.failed > 0) {
    const bool forgiven = checks.passed >= kPassesPerForgivenFailure * checks.failed &&
                          (checks.contested & ~checks.proved).none();
    if (!forgiven) {
      verdict.reason = checks.failed == 1 ? "a checksum failed with it" : "checksums failed with it";
      return verdict;
    }
  }
  if ((candidate.doubtful & ~checks.proved).any()) {
    verdict.reason = detail::concat(std::to_string((candidate.doubtful & ~checks.proved).count()),
                                    " positions of the cycle stay doubtful");
    return verdict;
  }
  verdict.cycle = candidate.cycle;
  return verdict;
}

}  // namespace dadadev::detail
