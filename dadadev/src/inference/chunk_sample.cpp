#include "chunk_sample.hpp"

#include <algorithm>

#include "dadadev/keystream.hpp"

namespace dadadev::detail {

std::size_t chunk_length(std::uint64_t size, std::size_t chunk) {
  const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
  return size <= begin ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size - begin, CHUNK_SIZE));
}

std::vector<SampleRange> sample_step(std::size_t length, int step, std::size_t first_slices) {
  std::vector<SampleRange> read;
  const std::size_t last = (length - kSliceSize) / KEYSTREAM_PERIOD;  // in windows
  for (std::size_t k = 0; k < first_slices; ++k) {
    const std::size_t offset = (last * k / std::max<std::size_t>(first_slices - 1, 1)) * KEYSTREAM_PERIOD;
    if (read.empty() || offset >= read.back().offset + read.back().length) read.push_back({offset, kSliceSize});
  }
  if (step == 0) return read;
  std::vector<SampleRange> added;
  for (int s = 1; s <= step; ++s) {
    added.clear();
    std::size_t from = 0;  // where the gap before read[i] begins
    for (std::size_t i = 0; i <= read.size(); ++i) {
      const std::size_t to = i < read.size() ? read[i].offset : length;
      const std::size_t gap = to - from;
      if (gap > 0) {
        if (s == kSampleSteps - 1 || gap <= 2 * kSliceSize)
          added.push_back({from, gap});
        else
          added.push_back({from + (gap - kSliceSize) / 2 / KEYSTREAM_PERIOD * KEYSTREAM_PERIOD, kSliceSize});
      }
      if (i < read.size()) from = read[i].offset + read[i].length;
    }
    const std::size_t before = read.size();
    read.insert(read.end(), added.begin(), added.end());
    std::inplace_merge(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(before), read.end(),
                       [](const SampleRange& a, const SampleRange& b) { return a.offset < b.offset; });
  }
  return added;
}

}  // namespace dadadev::detail
