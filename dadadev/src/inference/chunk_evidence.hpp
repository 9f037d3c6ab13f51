#pragma once
// What the encrypted files show of one chunk's keystream cycle, and when that
// is enough to name the cycle.
//
// Two kinds of evidence, each read from the ciphertext alone:
//  - Repeated windows. Programs, libraries, databases and disk images hold
//    long runs of zero bytes; a run that spans a whole 512-byte window of the
//    cycle shows the cycle itself, and shows it again at every repetition.
//    When several such files repeat the same window and zero is the most
//    common byte at every position of the cycle, that window is the cycle.
//  - The most common byte of their content (repeated windows, padding, left
//    out: it may be 0xFF as well as zero). In those files zero is by far the
//    most common byte; where it is so at every position, in every half of the evidence,
//    and no other reading makes the chunk look like text, the most common
//    byte of each position is the cycle's.
//    It takes two distinct files at least, and the two halves of the files
//    must agree: one file's own records (an array of the number 1, say) can
//    make another byte the most common at some positions. Neighbouring
//    bytes must then be equal most often under the cycle: pointer arrays
//    that every large program holds alike outnumber zero at some positions
//    in every file, but not beside them.
//  - Per-position statistics, for the first chunk. Plaintext bytes follow the
//    same distribution at every position of the cycle, so aligning the 512
//    ciphertext histograms with one another gives the cycle up to one byte
//    XORed over all of it; the fixed leading bytes of files whose extension
//    names a type with a signature (PNG, ZIP, PDF, ...) pin that byte.
// A candidate is then checked against the checksums that decrypted files
// carry (format_checks.hpp): a failure rejects it. Where evidence is thin or
// contradicts itself, the chunk stays uncovered: a wrong cycle would write
// wrong bytes under a name that says the file was recovered.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"
#include "file_kinds.hpp"
#include "file_signatures.hpp"

namespace dadadev::detail {

using Cycle = std::array<std::uint8_t, KEYSTREAM_PERIOD>;
using PositionSet = std::bitset<KEYSTREAM_PERIOD>;

/// A piece of one file's bytes within a chunk; `offset` counts from the
/// chunk's first byte and is a multiple of KEYSTREAM_PERIOD.
struct ChunkSlice {
  ByteView bytes;
  std::size_t offset = 0;
};

/// The window a file's slices repeat most, when one stands twice or more;
/// `times` says how often.
[[nodiscard]] std::optional<Cycle> most_repeated_window(std::span<const ChunkSlice> slices, std::uint32_t& times);

/// The checksums that decrypted files carry, over one chunk's candidate.
struct CheckTally {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  PositionSet proved;     ///< positions of the cycle that a passing check covers
  PositionSet contested;  ///< positions that a failing check covers
};

/// A cycle worked out from the evidence, before the checksums have spoken.
struct Candidate {
  Cycle cycle{};
  PositionSet doubtful;  ///< positions the statistics could not settle
  std::uint64_t files = 0;             ///< files that reach the chunk
  std::uint64_t window_files = 0;      ///< files that repeat the cycle as a zero window
  std::uint64_t zero_windows = 0;      ///< how often they repeat it
  std::uint64_t zero_files = 0;        ///< independent files of zero-padded kinds, when zero is the most common byte
  std::uint64_t twins = 0;             ///< zero-padded files counted with another (copies, near-twins)
  std::uint64_t signatures = 0;        ///< typed files whose leading bytes agree
};

inline constexpr std::string_view kFewerThanTwoFiles =
    "fewer than two distinct programs, libraries or databases reach it";

/// Why the evidence names no cycle.
struct Rejection {
  std::string reason;  ///< in a few words, for the log
  /// Chance rather than the data may have spoken (zero stands out too
  /// little, the files disagree, the data read as text): more bytes of the
  /// same files may settle the chunk.
  bool chance = false;
};

inline constexpr std::string_view kZeroLeadTooSmall = "zero does not stand out at every position";
inline constexpr std::string_view kFilesDisagree = "the files disagree on the most common bytes";
inline constexpr std::string_view kShapedOtherwise =
    "at some positions the bytes are shaped as if another byte were zero";
inline constexpr std::string_view kNeighboursDisagree =
    "at some positions neighbouring bytes are equal under another cycle";
inline constexpr std::string_view kReadsAsText = "the data read as text, whose most common byte is not zero";

struct ChunkVerdict {
  std::optional<Cycle> cycle;  ///< present when accepted (what backs it: decision_ledger.hpp)
  std::string reason;          ///< rejected: why, in a few words
};

/// Every examined byte of one chunk, gathered file by file. Memory: three
/// 512 x 256 tables (five for the first chunk) and the hashes of each file's
/// windows (8 bytes per 512 examined), whatever the files' sizes.
class ChunkEvidence {
 public:
  explicit ChunkEvidence(std::size_t chunk);

  /// Starts over for another chunk, keeping the tables' memory.
  void reset(std::size_t chunk);

  /// One file's bytes in this chunk (a sample of them for a long chunk).
  /// `fixed`: the bytes its type holds at fixed places (chunk 0 only).
  /// Returns the file's rank among the zero-padded ones, for add_more.
  std::uint64_t add_file(std::span<const ChunkSlice> slices, FileKind kind, std::span<const FixedByte> fixed = {});

  /// More bytes of a zero-padded file added before (never the same bytes
  /// twice): they count in the statistics, not as another file.
  void add_more(std::span<const ChunkSlice> slices, std::uint64_t rank);

  [[nodiscard]] std::size_t chunk() const noexcept { return chunk_; }
  [[nodiscard]] std::uint64_t files() const noexcept { return files_; }
  [[nodiscard]] std::uint64_t zero_padded_files() const noexcept { return zero_files_; }
  /// Zero-padded files that count once with another: copies and near-twins.
  [[nodiscard]] std::uint64_t twins() const noexcept { return twins_; }

  /// The cycle the evidence points to, or why it points to none.
  [[nodiscard]] std::optional<Candidate> propose(Rejection& rejected) const;

  /// Accepts or rejects `candidate` in the light of the checksums.
  [[nodiscard]] static ChunkVerdict judge(const Candidate& candidate, const CheckTally& checks);

 private:
  struct RepeatedWindow {
    Cycle window;
    std::uint32_t count;
    std::uint32_t group;  // the file, copies of one file being one
  };
  struct Sighting {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> key_bytes;  // position, key byte it implies
  };

  [[nodiscard]] std::optional<Candidate> from_zero_windows(Rejection& rejected) const;
  [[nodiscard]] std::optional<Candidate> from_zero_modes(Rejection& rejected) const;
  [[nodiscard]] std::optional<Candidate> from_statistics(Rejection& rejected) const;
  void count(std::span<const ChunkSlice> slices, FileKind kind, bool odd_group,
             const std::vector<bool>& padding);
  void mark_what_text_contradicts(Candidate& candidate) const;
  // Why the files speak against `candidate`; empty when they do not.
  [[nodiscard]] std::string_view contradicted(const Candidate& candidate) const;
  // Whether the zero-padded content's neighbouring bytes speak against it.
  [[nodiscard]] bool neighbours_contradict(const Cycle& cycle) const;

  std::size_t chunk_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t zero_files_ = 0;
  // [position * 256 + byte]; each byte counts in one table only.
  // The zero-padded kinds' content, by the parity of the file's group (the
  // distinct files of even and of odd rank), for replication.
  std::array<std::vector<std::uint32_t>, 2> content_;
  // The zero-padded kinds' content again, by the XOR of each byte with the
  // next: [position * 256 + difference].
  std::vector<std::uint32_t> neighbours_;
  std::uint64_t neighbour_turn_ = 0;  // content windows met, for the stride of `neighbours_`
  std::vector<std::uint32_t> rest_;  // the first chunk: other kinds, and padding
  std::vector<std::uint32_t> text_;  // the first chunk: text kinds
  std::vector<RepeatedWindow> repeats_;
  std::vector<std::uint64_t> group_contents_;  // a digest of each distinct file's bytes
  std::vector<std::size_t> group_anchors_;     // how many anchors each distinct file holds
  std::unordered_map<std::uint64_t, std::uint32_t> anchor_group_;  // the first file showing each anchor
  std::uint64_t twins_ = 0;                     // copies and near-twins, counted with their first
  std::vector<std::uint32_t> group_of_rank_;
  std::vector<std::vector<std::uint64_t>> seen_of_rank_;  // each file's windows so far, by hash, sorted
  std::vector<Sighting> sightings_;
};

}  // namespace dadadev::detail
