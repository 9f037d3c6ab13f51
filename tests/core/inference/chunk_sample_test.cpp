#include "chunk_sample.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dadadev/keystream.hpp"

namespace {

using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::chunk_length;
using dadadev::detail::kReadWhole;
using dadadev::detail::kSampleSteps;
using dadadev::detail::kSlices;
using dadadev::detail::sample_step;
using dadadev::detail::SampleRange;

struct Sample {
  std::size_t length;
  std::size_t first_slices;
};

class ChunkSample : public ::testing::TestWithParam<Sample> {};

// Every step reads bytes no earlier step read; all steps together read the
// whole chunk; every range starts on the cycle, so a slice's windows line up
// with the keystream's positions.
TEST_P(ChunkSample, StepsCoverTheChunkOnceOnTheCycle) {
  const auto [length, first_slices] = GetParam();
  std::vector<int> times(length, 0);
  for (int step = 0; step < kSampleSteps; ++step) {
    const std::vector<SampleRange> ranges = sample_step(length, step, first_slices);
    if (step == 0) {
      ASSERT_FALSE(ranges.empty());
      EXPECT_EQ(ranges.front().offset, 0u) << "the first step reads the chunk's head";
      EXPECT_LE(ranges.size(), first_slices);
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const SampleRange& range = ranges[i];
      EXPECT_EQ(range.offset % KEYSTREAM_PERIOD, 0u) << "step " << step;
      ASSERT_LE(range.offset + range.length, length) << "step " << step;
      ASSERT_GT(range.length, 0u);
      if (i > 0) {
        EXPECT_GE(range.offset, ranges[i - 1].offset + ranges[i - 1].length) << "ranges in order";
      }
      for (std::size_t at = range.offset; at < range.offset + range.length; ++at) ++times[at];
    }
  }
  for (std::size_t at = 0; at < length; ++at) ASSERT_EQ(times[at], 1) << "byte " << at;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ChunkSample,
                         ::testing::Values(Sample{CHUNK_SIZE, kSlices}, Sample{CHUNK_SIZE, 1}, Sample{CHUNK_SIZE, 2},
                                           Sample{kReadWhole + 1, kSlices}, Sample{kReadWhole + 1, 1},
                                           Sample{500'001, 3}, Sample{CHUNK_SIZE - 1, kSlices}));

TEST(ChunkSample, EarlyStepsReadLittle) {
  std::size_t read = 0;
  for (int step = 0; step < kSampleSteps - 1; ++step)
    for (const SampleRange& range : sample_step(CHUNK_SIZE, step, kSlices)) read += range.length;
  EXPECT_LT(read, CHUNK_SIZE * 4 / 5) << "the last step is left more than a fifth";
  std::size_t first = 0;
  for (const SampleRange& range : sample_step(CHUNK_SIZE, 0, 1)) first += range.length;
  EXPECT_LT(first, CHUNK_SIZE / 40);
}

TEST(ChunkSample, ChunkLength) {
  EXPECT_EQ(chunk_length(0, 0), 0u);
  EXPECT_EQ(chunk_length(100, 0), 100u);
  EXPECT_EQ(chunk_length(CHUNK_SIZE, 0), CHUNK_SIZE);
  EXPECT_EQ(chunk_length(CHUNK_SIZE, 1), 0u);
  EXPECT_EQ(chunk_length(CHUNK_SIZE * 3 + 7, 3), 7u);
  EXPECT_EQ(chunk_length(CHUNK_SIZE * 3 + 7, 1), CHUNK_SIZE);
}

}  // namespace
