#pragma once
// A chunk's cycle estimated from JPEG byte stuffing. In entropy-coded data
// every 0xFF byte is followed by 0x00 or, where a restart interval is set,
// by a restart marker 0xD0-0xD7; a pair of key bytes (j, j+1) is scored by
// how the encrypted bytes at those positions agree with that, and the best
// chain of pairs around the 512-byte ring is found by a Viterbi pass.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

/// What the picture data of one or more files says about one chunk's cycle.
/// Memory is bounded by the statistics kept, not by how many bytes were added.
class StuffingEvidence {
 public:
  /// Adds encrypted bytes known to be entropy-coded data; `position` is the
  /// offset in the chunk of the first of them (its cycle position is
  /// position % KEYSTREAM_PERIOD), and the bytes lie within one chunk.
  void add(std::span<const std::uint8_t> encrypted, std::size_t position, bool restart_markers);
  /// Adds another file's evidence, for the estimate from all files at once.
  void merge(const StuffingEvidence& other);
  [[nodiscard]] std::uint64_t bytes() const noexcept;

  /// The pairs of bytes seen, sorted, one 32-bit entry each: from the top,
  /// the cycle position (9 bits), the byte, the byte after it, whether
  /// restart markers were possible there (1 bit), and how often it was seen
  /// (6 bits, 1-63: a pair seen more often has several entries).
  [[nodiscard]] std::span<const std::uint32_t> pairs() const noexcept { return pairs_; }
  /// How many bytes with a byte after them each value was, per position:
  /// KEYSTREAM_PERIOD rows of 256 (empty when nothing was added).
  [[nodiscard]] std::span<const std::uint32_t> firsts() const noexcept { return firsts_; }

  /// Buffers of entries are filled whole as soon as made.
  using Entries = std::vector<std::uint32_t, uninitialized_allocator<std::uint32_t>>;

 private:
  void take(Entries pairs);

  std::vector<std::uint32_t> firsts_;
  Entries pairs_;
  std::uint64_t bytes_ = 0;
};

struct CycleEstimate {
  Bytes cycle;                         ///< KEYSTREAM_PERIOD bytes
  std::vector<std::uint32_t> margin;   ///< per position: how far the best beats the next value there
};

[[nodiscard]] CycleEstimate estimate_cycle(const StuffingEvidence& evidence);

/// The cycle the files agree on: the joint estimate where, at every
/// position, at least two files' own estimates give its byte and no file
/// confident of its own gives another. Empty otherwise. A file gives a byte
/// where its estimate prefers it, and is confident of it where its margin
/// is at least 20 (see stuffing_agreement.cpp for the measurement behind it).
struct AgreedCycle {
  std::optional<Bytes> cycle;
  /// Files whose own estimate gives some byte and matches the joint
  /// everywhere it gives one (copies of one estimate, as from a file kept
  /// twice, count once).
  std::size_t files_agreeing = 0;
  std::size_t weak_positions = 0;   ///< positions fewer than two files back
  std::size_t disputed_positions = 0;  ///< positions a confident file contradicts
};
[[nodiscard]] AgreedCycle agree_on_cycle(const std::vector<CycleEstimate>& per_file, const CycleEstimate& joint);

}  // namespace dadadev::detail
