#pragma once
// Which bytes of a long chunk the inference reads, step by step.
//
// A chunk's statistics settle long before the whole of it is read, so a
// long chunk is sampled: a few slices spread over it first, and, while the
// evidence stays short of a decision, more slices in the gaps left, until
// the last step reads what remains. No byte is read twice.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dadadev::detail {

/// A chunk this long or shorter is read whole.
inline constexpr std::size_t kReadWhole = 256 * 1024;
/// The most slices of the first step, and their size.
inline constexpr std::size_t kSlices = 4;
inline constexpr std::size_t kSliceSize = 16 * 1024;
/// Steps of a sample; the last reads all that is left.
inline constexpr int kSampleSteps = 5;

/// Bytes of a chunk, counted from its first.
struct SampleRange {
  std::size_t offset = 0;
  std::size_t length = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

/// How many bytes of a file of `size` bytes chunk `chunk` holds.
[[nodiscard]] std::size_t chunk_length(std::uint64_t size, std::size_t chunk);

/// The ranges of a chunk of `length` bytes (more than kReadWhole) read at
/// step `step`, in order. Step 0: `first_slices` (1 to kSlices) slices spread
/// evenly from the chunk's first byte; each later step: a slice in the middle
/// of every gap left, or the whole gap when it is short; the last step: every
/// gap whole. Ranges start at multiples of the keystream's period; over all
/// steps they cover the chunk once.
[[nodiscard]] std::vector<SampleRange> sample_step(std::size_t length, int step, std::size_t first_slices);

}  // namespace dadadev::detail
