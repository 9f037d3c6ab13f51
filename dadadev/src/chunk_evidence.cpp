#include "chunk_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>

#include "text.hpp"

namespace dadadev::detail {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t kPeriod = KEYSTREAM_PERIOD;
constexpr std::size_t kValues = 256;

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

constexpr std::string_view kZeroPaddedExtensions[] = {
    // programs and libraries
    ".exe"sv, ".dll"sv, ".sys"sv, ".drv"sv, ".ocx"sv, ".cpl"sv, ".scr"sv, ".efi"sv, ".mui"sv, ".ax"sv,
    ".winmd"sv, ".pyd"sv, ".node"sv, ".so"sv, ".o"sv, ".ko"sv, ".elf"sv, ".dylib"sv, ".bundle"sv, ".lib"sv,
    ".a"sv, ".wasm"sv, ".dex"sv,
    // databases and mail stores
    ".db"sv, ".sqlite"sv, ".sqlite3"sv, ".db3"sv, ".s3db"sv, ".sl3"sv, ".mdb"sv, ".accdb"sv, ".edb"sv,
    ".pst"sv, ".ost"sv, ".hve"sv, ".evtx"sv,
    // compound documents and installers
    ".doc"sv, ".xls"sv, ".ppt"sv, ".msi"sv, ".msp"sv, ".msg"sv, ".pub"sv, ".vsd"sv,
    // disk images
    ".vhd"sv, ".avhd"sv, ".vhdx"sv, ".avhdx"sv, ".vmdk"sv, ".qcow2"sv, ".qcow"sv, ".vdi"sv,
    // fonts
    ".ttf"sv, ".otf"sv, ".ttc"sv,
};

constexpr std::string_view kTextExtensions[] = {
    ".txt"sv, ".csv"sv, ".tsv"sv, ".log"sv, ".md"sv, ".rst"sv, ".ini"sv, ".cfg"sv, ".conf"sv, ".json"sv,
    ".xml"sv, ".html"sv, ".htm"sv, ".css"sv, ".js"sv, ".c"sv, ".h"sv, ".cpp"sv, ".hpp"sv, ".py"sv,
    ".sh"sv, ".yml"sv, ".yaml"sv, ".sql"sv, ".tex"sv,
};

bool zero_padded_extension(std::string_view extension) {
  return std::find(std::begin(kZeroPaddedExtensions), std::end(kZeroPaddedExtensions), extension) !=
         std::end(kZeroPaddedExtensions);
}

std::uint64_t window_hash(const std::uint8_t* window) {
  std::uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < kPeriod; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, window + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
  }
  return hash;
}

inline void count_window(std::uint32_t* counts, const std::uint8_t* window, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) ++counts[j * kValues + window[j]];
}

// The fast Walsh-Hadamard transform: XOR-convolutions become products.
void walsh_hadamard(std::array<double, kValues>& a) {
  for (std::size_t len = 1; len < kValues; len <<= 1)
    for (std::size_t i = 0; i < kValues; i += len << 1)
      for (std::size_t j = i; j < i + len; ++j) {
        const double u = a[j], v = a[j + len];
        a[j] = u + v;
        a[j + len] = u - v;
      }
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
bool reads_as_text_otherwise(const std::vector<std::uint32_t>& counts, const Cycle& cycle) {
  std::array<std::uint64_t, kValues> plain{};
  std::uint64_t total = 0;
  for (std::size_t position = 0; position < kPeriod; ++position)
    for (std::size_t value = 0; value < kValues; ++value) {
      const std::uint32_t n = counts[position * kValues + value];
      plain[value ^ cycle[position]] += n;
      total += n;
    }
  if (total == 0) return false;
  for (std::size_t v = 1; v < kValues; ++v) {
    std::uint64_t text = 0;
    for (std::size_t b = 0; b < kValues; ++b)
      if (text_byte(b ^ v)) text += plain[b];
    if (text * 50 >= total * 49) return true;  // 98%
  }
  return false;
}

// The most common byte of each position, or nothing where there is no data.
std::optional<Cycle> modes(const std::vector<std::uint32_t>& counts) {
  Cycle cycle{};
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* row = &counts[position * kValues];
    const std::uint32_t* top = std::max_element(row, row + kValues);
    if (*top == 0) return std::nullopt;
    cycle[position] = static_cast<std::uint8_t>(top - row);
  }
  return cycle;
}

// Whether part of the evidence clearly prefers another byte than `cycle`'s at
// `position`: by a lead beyond chance, not by noise in a smaller sample.
bool contradicts(const std::vector<std::uint32_t>& counts, const Cycle& cycle, std::size_t position) {
  const std::uint32_t* row = &counts[position * kValues];
  const std::uint32_t* top = std::max_element(row, row + kValues);
  const double lead = static_cast<double>(*top) - row[cycle[position]];
  return lead > 0 && lead >= kMinHalfLead * std::sqrt(static_cast<double>(*top) + row[cycle[position]]);
}

bool any_contradiction(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, const Cycle& cycle) {
  for (std::size_t position = 0; position < kPeriod; ++position)
    if (contradicts(a, cycle, position) || contradicts(b, cycle, position)) return true;
  return false;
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

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// The hash of each whole window, in order.
std::vector<std::uint64_t> window_hashes(std::span<const ChunkSlice> slices) {
  std::vector<std::uint64_t> hashes;
  for (const ChunkSlice& slice : slices)
    for (std::size_t at = 0; at + kPeriod <= slice.bytes.size(); at += kPeriod)
      hashes.push_back(window_hash(slice.bytes.data() + at));
  return hashes;
}

// The hashes that stand twice or more, sorted.
std::vector<std::uint64_t> repeated_among(std::vector<std::uint64_t> hashes) {
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::uint64_t> repeated;
  for (std::size_t i = 1; i < hashes.size(); ++i)
    if (hashes[i] == hashes[i - 1] && (repeated.empty() || repeated.back() != hashes[i])) repeated.push_back(hashes[i]);
  return repeated;
}

// For each window, whether its hash is among `repeated` (sorted).
std::vector<bool> flags_of(const std::vector<std::uint64_t>& hashes, const std::vector<std::uint64_t>& repeated) {
  std::vector<bool> flags(hashes.size(), false);
  if (repeated.empty()) return flags;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    flags[i] = std::binary_search(repeated.begin(), repeated.end(), hashes[i]);
  return flags;
}

std::optional<Cycle> most_repeated_window(std::span<const ChunkSlice> slices, std::uint32_t& times) {
  struct Seen {
    std::uint64_t hash;
    const std::uint8_t* first;
    std::uint32_t count;
  };
  std::vector<Seen> seen;
  for (const ChunkSlice& slice : slices)
    for (std::size_t at = 0; at + kPeriod <= slice.bytes.size(); at += kPeriod) {
      const std::uint8_t* window = slice.bytes.data() + at;
      const std::uint64_t hash = window_hash(window);
      auto it = std::find_if(seen.begin(), seen.end(), [hash, window](const Seen& s) {
        return s.hash == hash && std::memcmp(s.first, window, kPeriod) == 0;
      });
      if (it == seen.end())
        seen.push_back({hash, window, 1});
      else
        ++it->count;
    }
  const auto best =
      std::max_element(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.count < b.count; });
  times = 0;
  if (best == seen.end() || best->count < 2) return std::nullopt;
  times = best->count;
  Cycle window;
  std::memcpy(window.data(), best->first, kPeriod);
  return window;
}

FileKind kind_by_extension(std::string_view extension) {
  if (zero_padded_extension(extension)) return FileKind::zero_padded;
  if (std::find(std::begin(kTextExtensions), std::end(kTextExtensions), extension) != std::end(kTextExtensions))
    return FileKind::text;
  return FileKind::other;
}

FileKind kind_by_content(ByteView decrypted_head, FileKind by_name) {
  const std::vector<std::string_view> types = candidate_extensions(decrypted_head);
  if (types.empty()) return by_name;  // the head names no type: the name stands
  for (const std::string_view extension : types)
    if (zero_padded_extension(extension)) return FileKind::zero_padded;
  return FileKind::other;
}

ChunkEvidence::ChunkEvidence(std::size_t chunk)
    : chunk_(chunk),
      all_(chunk == 0 ? kPeriod * kValues : 0, 0),
      zero_(kPeriod * kValues, 0),
      text_(chunk == 0 ? kPeriod * kValues : 0, 0),
      odd_files_(kPeriod * kValues, 0) {}

void ChunkEvidence::count(std::span<const ChunkSlice> slices, FileKind kind, bool odd_file,
                          const std::vector<bool>& padding) {
  std::size_t whole = 0;  // index of the next whole window, for `padding`
  const bool zero = kind == FileKind::zero_padded;
  const bool text = kind == FileKind::text && chunk_ == 0;
  // Only the first chunk's statistics use every file; later chunks learn
  // from the zero-padded kinds alone.
  const bool all = chunk_ == 0;
  for (const ChunkSlice& slice : slices) {
    const std::uint8_t* bytes = slice.bytes.data();
    const std::size_t size = slice.bytes.size();
    // Window by window: a position's row is j * 256, no division per byte.
    for (std::size_t at = 0; at < size; at += kPeriod) {
      const std::uint8_t* window = bytes + at;
      const std::size_t n = std::min(kPeriod, size - at);
      if (all) count_window(all_.data(), window, n);
      if (text) count_window(text_.data(), window, n);
      if (!zero) continue;
      // The most common byte is learnt from content, not from padding:
      // padding may be 0xFF as well as zero, and its repeated windows would
      // outvote the content.
      if (n == kPeriod && !padding.empty() && padding[whole++]) continue;
      count_window(zero_.data(), window, n);
      if (odd_file) count_window(odd_files_.data(), window, n);
    }
  }
}

void ChunkEvidence::add_more(std::span<const ChunkSlice> slices, std::uint64_t rank) {
  const std::vector<std::uint64_t> hashes = window_hashes(slices);
  std::vector<std::uint64_t> repeated = repeated_among(hashes);
  const std::vector<std::uint64_t>& known = padding_of_rank_.at(rank);
  repeated.insert(repeated.end(), known.begin(), known.end());
  std::sort(repeated.begin(), repeated.end());
  count(slices, FileKind::zero_padded, (group_of_rank_.at(rank) & 1) != 0, flags_of(hashes, repeated));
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
    const std::vector<std::uint64_t> hashes = window_hashes(slices);
    std::uint64_t content = 0xCBF29CE484222325ull;
    for (const std::uint64_t hash : hashes) content = (content ^ hash) * 0x100000001B3ull;
    auto it = std::find(group_contents_.begin(), group_contents_.end(), content);
    group = static_cast<std::uint32_t>(it - group_contents_.begin());
    if (it == group_contents_.end()) group_contents_.push_back(content);
    group_of_rank_.push_back(group);
    padding_of_rank_.push_back(repeated_among(hashes));
    padding = flags_of(hashes, padding_of_rank_.back());
  }
  count(slices, kind, (group & 1) != 0, padding);

  if (zero) {
    std::uint32_t times = 0;
    const std::optional<Cycle> window = most_repeated_window(slices, times);
    if (window && times >= kMinRepeats) repeats_.push_back({*window, times, group});
  }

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

std::optional<Candidate> ChunkEvidence::from_zero_windows(std::string& reason) const {
  if (zero_files_ == 0) {
    reason = "no program, library, database or disk image reaches it";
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
    reason = "no run of zero bytes spans a whole window";
    return std::nullopt;
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.files != b.files ? a.files > b.files : a.windows > b.windows;
  });
  const Group& best = groups.front();
  if (best.files < kMinAgreeingFiles) {
    reason = "too few repeated zero windows";
    return std::nullopt;
  }
  if (groups.size() > 1 && groups[1].files * 2 >= best.files) {
    reason = "files repeat different windows";
    return std::nullopt;
  }
  // Zero, read through the window, must be the most common byte everywhere.
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* counts = &zero_[position * kValues];
    const std::uint8_t key = (*best.window)[position];
    std::uint64_t other = 0;
    for (std::size_t value = 0; value < kValues; ++value)
      if (value != key) other = std::max<std::uint64_t>(other, counts[value]);
    if (counts[key] < kZeroDominance * other || counts[key] == 0) {
      reason = "zero bytes do not stand out at every position";
      return std::nullopt;
    }
  }
  Candidate candidate;
  candidate.cycle = *best.window;
  if (reads_as_text_otherwise(zero_, candidate.cycle)) {
    reason = "the data read as text, whose most common byte is not zero";
    return std::nullopt;
  }
  candidate.files = files_;
  candidate.window_files = best.files;
  candidate.zero_windows = best.windows;
  return candidate;
}

std::optional<Candidate> ChunkEvidence::from_zero_modes(std::string& reason) const {
  if (zero_files_ == 0) {
    reason = "no program, library, database or disk image reaches it";
    return std::nullopt;
  }
  // One file alone never settles a cycle: its own records (an array of the
  // number 1, say) may make another byte the most common at some positions.
  if (group_contents_.size() < kMinAgreeingFiles) {
    reason = "fewer than two distinct programs, libraries or databases reach it";
    return std::nullopt;
  }
  std::optional<Cycle> cycle = modes(zero_);
  if (!cycle) {
    reason = "too few bytes";
    return std::nullopt;
  }
  // Both halves of the evidence must say the same: the distinct files of odd
  // and of even rank.
  std::vector<std::uint32_t> other(zero_.size());
  const std::vector<std::uint32_t>& half = odd_files_;
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = zero_[i] - half[i];

  // Where zero stands out from the next byte beyond chance, and neither half
  // prefers another, the most common byte is the cycle's.
  PositionSet weak;
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* row = &zero_[position * kValues];
    const double top = row[(*cycle)[position]];
    double second = 0;
    for (std::size_t value = 0; value < kValues; ++value)
      if (value != (*cycle)[position]) second = std::max<double>(second, row[value]);
    if ((top - second) < kMinZeroLead * std::sqrt(top + second) || contradicts(half, *cycle, position) ||
        contradicts(other, *cycle, position))
      weak.set(position);
  }
  if (weak.count() > kPeriod - kMinStrongPositions) {
    reason = weak.count() == kPeriod || !any_contradiction(half, other, *cycle) ? kZeroLeadTooSmall : kFilesDisagree;
    return std::nullopt;
  }
  // The rest are settled by the whole shape of their bytes' distribution,
  // which the strong positions show, in the whole and in both halves alike.
  if (weak.any()) {
    std::array<std::uint64_t, kValues> plain{};
    std::uint64_t total = 0;
    for (std::size_t position = 0; position < kPeriod; ++position) {
      if (weak.test(position)) continue;
      for (std::size_t value = 0; value < kValues; ++value) {
        plain[value ^ (*cycle)[position]] += zero_[position * kValues + value];
        total += zero_[position * kValues + value];
      }
    }
    std::array<double, kValues> log_p{};
    for (std::size_t value = 0; value < kValues; ++value)
      log_p[value] = std::log((static_cast<double>(plain[value]) + 0.5) / (static_cast<double>(total) + 0.5 * kValues));
    walsh_hadamard(log_p);
    for (std::size_t position = 0; position < kPeriod; ++position) {
      if (!weak.test(position)) continue;
      const Alignment whole = align(&zero_[position * kValues], log_p);
      if (whole.margin < kMinMarginNats || align(&half[position * kValues], log_p).shift != whole.shift ||
          align(&other[position * kValues], log_p).shift != whole.shift) {
        reason = kZeroLeadTooSmall;
        return std::nullopt;
      }
      (*cycle)[position] = whole.shift;
    }
  }
  if (reads_as_text_otherwise(zero_, *cycle)) {
    reason = "the data read as text, whose most common byte is not zero";
    return std::nullopt;
  }
  Candidate candidate;
  candidate.cycle = *cycle;
  candidate.files = files_;
  candidate.zero_files = zero_files_;

  return candidate;
}

std::optional<Candidate> ChunkEvidence::from_statistics(std::string& reason) const {
  // Align every position's histogram with the whole chunk's, by the shift
  // that makes its bytes most likely under the chunk's distribution.
  std::array<std::uint8_t, kPeriod> shift{};
  for (std::size_t position = 0; position < kPeriod; ++position) {
    const std::uint32_t* counts = &all_[position * kValues];
    shift[position] = static_cast<std::uint8_t>(std::max_element(counts, counts + kValues) - counts);
  }
  std::array<double, kPeriod> margin{};
  for (int round = 0; round < 4; ++round) {
    std::array<double, kValues> aligned{};
    double total = 0;
    for (std::size_t position = 0; position < kPeriod; ++position)
      for (std::size_t value = 0; value < kValues; ++value) {
        const double n = all_[position * kValues + value];
        aligned[value ^ shift[position]] += n;
        total += n;
      }
    std::array<double, kValues> log_p{};
    for (std::size_t value = 0; value < kValues; ++value)
      log_p[value] = std::log((aligned[value] + 0.5) / (total + 0.5 * kValues));
    walsh_hadamard(log_p);

    bool changed = false;
    for (std::size_t position = 0; position < kPeriod; ++position) {
      std::array<double, kValues> likelihood{};
      for (std::size_t value = 0; value < kValues; ++value) likelihood[value] = all_[position * kValues + value];
      walsh_hadamard(likelihood);
      for (std::size_t i = 0; i < kValues; ++i) likelihood[i] *= log_p[i];
      walsh_hadamard(likelihood);  // likelihood[s] * 256 = sum_c counts[c] * log p(c ^ s)
      std::size_t best = 0;
      for (std::size_t s = 1; s < kValues; ++s)
        if (likelihood[s] > likelihood[best]) best = s;
      double second = -INFINITY;
      for (std::size_t s = 0; s < kValues; ++s)
        if (s != best) second = std::max(second, likelihood[s]);
      margin[position] = (likelihood[best] - second) / kValues;
      if (best != shift[position]) {
        shift[position] = static_cast<std::uint8_t>(best);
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
    reason = "too few files with a known signature";
    return std::nullopt;
  }
  if (static_cast<double>(votes[anchor]) < kMinSignatureShare * static_cast<double>(consistent + inconsistent)) {
    reason = "the signatures of the files disagree";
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
      reason = "the statistics contradict the file signatures";
      return std::nullopt;
    }
  }
  candidate.files = files_;
  candidate.signatures = votes[anchor];
  return candidate;
}

std::optional<Candidate> ChunkEvidence::propose(std::string& reason) const {
  if (files_ == 0) {
    reason = "no file reaches it";
    return std::nullopt;
  }
  // Every way that names a cycle must name the same one: zero windows and the
  // most common bytes everywhere, the first chunk's statistics wherever they
  // are sure.
  std::string window_reason, mode_reason, statistics_reason;
  std::optional<Candidate> windows = from_zero_windows(window_reason);
  std::optional<Candidate> zero_modes = from_zero_modes(mode_reason);
  std::optional<Candidate> statistics;
  if (chunk_ == 0) statistics = from_statistics(statistics_reason);

  // After the first chunk nothing anchors the padding's byte: repeated
  // windows only count when the content's most common bytes say the same.
  if (chunk_ != 0 && !zero_modes) {
    reason = zero_files_ > 0 ? mode_reason : window_reason;
    return std::nullopt;
  }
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
        reason = "the kinds of evidence point to different cycles";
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
    chosen->signatures = std::max(chosen->signatures, (*way)->signatures);
  }
  if (!chosen) {
    reason = chunk_ == 0 ? statistics_reason : (zero_files_ > 0 ? mode_reason : window_reason);
    return chosen;
  }
  if (chunk_ == 0) mark_what_text_contradicts(*chosen);
  return chosen;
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
  verdict.evidence = count_text(candidate.files, "file", "files");
  if (candidate.signatures > 0)
    verdict.evidence += ", " + count_text(candidate.signatures, "file signature agrees", "file signatures agree");
  if (candidate.zero_files > 0)
    verdict.evidence += ", zero the most common byte at every position in " +
                        count_text(candidate.zero_files, "program, library or database",
                                   "programs, libraries or databases");
  if (candidate.zero_windows > 0)
    verdict.evidence += detail::concat(", ", count_text(candidate.zero_windows, "zero window", "zero windows"), " in ",
                                       count_text(candidate.window_files, "file", "files"));
  if (checks.passed > 0)
    verdict.evidence += ", " + count_text(checks.passed, "checksum verified", "checksums verified");
  return verdict;
}

}  // namespace dadadev::detail
