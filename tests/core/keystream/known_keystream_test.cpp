// A keystream with its origins and suffix: what it covers, where each block
// came from; and the one rule of how far a block reaches.

#include "dadadev/known_keystream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using dadadev::BlockOrigin;
using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::KeystreamOrigins;
using dadadev::KnownKeystream;

struct Reach {
  std::size_t block_length;
  std::uint64_t chunk_length;
  bool whole;
  std::size_t cycle_bytes;
  std::uint64_t covered;
};

class BlockReach : public ::testing::TestWithParam<Reach> {};

TEST_P(BlockReach, AFullBlockCoversItsChunkAShortOneItsLeadingBytes) {
  const Reach& r = GetParam();
  EXPECT_EQ(dadadev::covers_whole_chunk(r.block_length), r.whole);
  EXPECT_EQ(dadadev::cycle_bytes_held(r.block_length), r.cycle_bytes);
  EXPECT_EQ(dadadev::chunk_bytes_covered(r.block_length, r.chunk_length), r.covered);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, BlockReach,
    ::testing::Values(Reach{0, 100, false, 0, 0}, Reach{100, 50, false, 100, 50},
                      Reach{100, CHUNK_SIZE, false, 100, 100}, Reach{511, CHUNK_SIZE, false, 511, 511},
                      Reach{512, CHUNK_SIZE, true, 512, CHUNK_SIZE}, Reach{512, 10, true, 512, 10},
                      Reach{CHUNK_SIZE, CHUNK_SIZE, true, 512, CHUNK_SIZE}),
    [](const ::testing::TestParamInfo<Reach>& info) { return "case" + std::to_string(info.index); });

Keystream blocks_of_lengths(const std::vector<std::size_t>& lengths) {
  Keystream blocks;
  for (std::size_t i = 0; i < lengths.size(); ++i) blocks.push_back(Bytes(lengths[i], static_cast<std::uint8_t>(i + 1)));
  return blocks;
}

struct Coverage {
  std::vector<std::size_t> lengths;
  std::vector<bool> whole_chunks;  // covers_chunk for chunks 0 .. lengths.size()
  std::size_t leading_whole;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;  // file size, bytes covered
};

class KnownKeystreamCoverage : public ::testing::TestWithParam<Coverage> {};

TEST_P(KnownKeystreamCoverage, ChunksAndBytesOfAFile) {
  const Coverage& c = GetParam();
  const KnownKeystream keystream(blocks_of_lengths(c.lengths), BlockOrigin{BlockSource::pair, "a.docx.Krel"}, ".Krel");
  ASSERT_EQ(keystream.block_count(), c.lengths.size());
  for (std::size_t chunk = 0; chunk < c.whole_chunks.size(); ++chunk)
    EXPECT_EQ(keystream.covers_chunk(chunk), c.whole_chunks[chunk]) << "chunk " << chunk;
  EXPECT_FALSE(keystream.covers_chunk(c.lengths.size() + 7)) << "past the last block";
  EXPECT_EQ(keystream.leading_whole_chunks(), c.leading_whole);
  for (const auto& [size, covered] : c.covered) {
    EXPECT_EQ(keystream.covered_bytes(size), covered) << "file of " << size << " bytes";
    EXPECT_EQ(keystream.covers(size), covered == size) << "file of " << size << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keystreams, KnownKeystreamCoverage,
    ::testing::Values(
        Coverage{{}, {false}, 0, {{0, 0}, {1, 0}, {CHUNK_SIZE, 0}}},
        Coverage{{512, 100, 0, 1024},
                 {true, false, false, true, false},
                 1,
                 {{CHUNK_SIZE, CHUNK_SIZE},
                  {CHUNK_SIZE + 50, CHUNK_SIZE + 50},
                  {CHUNK_SIZE + 100, CHUNK_SIZE + 100},
                  {CHUNK_SIZE + 101, CHUNK_SIZE + 100},
                  {2 * CHUNK_SIZE + 10, CHUNK_SIZE + 100},
                  {4 * CHUNK_SIZE + 7, 2 * CHUNK_SIZE + 100}}},
        Coverage{{1000, 512, 512},
                 {true, true, true, false},
                 3,
                 {{3 * CHUNK_SIZE, 3 * CHUNK_SIZE}, {3 * CHUNK_SIZE + 1, 3 * CHUNK_SIZE}}}),
    [](const ::testing::TestParamInfo<Coverage>& info) { return "case" + std::to_string(info.index); });

TEST(KnownKeystream, TellsWhereEachBlockCameFromAndNothingPastTheLast) {
  const BlockOrigin by_pair{BlockSource::pair, "a.docx.Krel"};
  const BlockOrigin inferred{BlockSource::inferred, "14 files"};
  const KnownKeystream keystream(blocks_of_lengths({512, 0, 512}), KeystreamOrigins{by_pair, {}, inferred}, ".Krel");
  EXPECT_EQ(keystream.origin(0), by_pair);
  EXPECT_EQ(keystream.origin(1).source, BlockSource::none);
  EXPECT_EQ(keystream.origin(2), inferred);
  EXPECT_EQ(keystream.origin(3), BlockOrigin{});
  EXPECT_EQ(keystream.suffix(), ".Krel");
  EXPECT_TRUE(keystream.any_inferred());
  EXPECT_TRUE(keystream.has_keystream());

  const KnownKeystream one_source(blocks_of_lengths({512, 300}), by_pair);
  EXPECT_EQ(one_source.origins(), (KeystreamOrigins{by_pair, by_pair}));
  EXPECT_FALSE(one_source.any_inferred());
  EXPECT_TRUE(one_source.suffix().empty());
}

TEST(KnownKeystream, EmptyBlocksAloneHoldNoKeystream) {
  EXPECT_FALSE(KnownKeystream().has_keystream());
  EXPECT_FALSE(KnownKeystream(blocks_of_lengths({0, 0}), KeystreamOrigins(2)).has_keystream());
  EXPECT_TRUE(KnownKeystream(blocks_of_lengths({0, 1}), KeystreamOrigins(2)).has_keystream());
}

TEST(KnownKeystream, RefusesAnOriginCountOtherThanItsBlocks) {
  EXPECT_THROW(KnownKeystream(blocks_of_lengths({512, 512}), KeystreamOrigins(1)), std::invalid_argument);
  EXPECT_THROW(KnownKeystream(blocks_of_lengths({512}), KeystreamOrigins(2)), std::invalid_argument);
}

}  // namespace
