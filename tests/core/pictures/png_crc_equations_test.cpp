// The CRC-32 equations on a chunk's cycle: the true cycle satisfies them,
// they fix the key bytes they determine and no others, and a wrong CRC
// makes them inconsistent.

#include "png_crc_equations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <zlib.h>

#include "dadadev/keystream.hpp"
#include "krel_model.hpp"

namespace {

using dadadev::Bytes;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::CycleEquations;

// A chunk of blocks (4 bytes of type, `sizes[i] - 4` of data, their CRC),
// as file bytes encrypted with `cycle`.
struct Chunk {
  Bytes encrypted;
  std::vector<std::size_t> begins;  // of each block's CRC-covered bytes
  std::vector<std::size_t> sizes;
};

Chunk chunk_of(const std::vector<std::size_t>& sizes, std::size_t lead, const Bytes& cycle, std::uint64_t seed) {
  Chunk c;
  c.encrypted = krelgen::random_bytes(seed, lead);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Bytes covered = krelgen::random_bytes(seed * 100 + i, sizes[i]);
    c.begins.push_back(c.encrypted.size());
    c.sizes.push_back(sizes[i]);
    c.encrypted.insert(c.encrypted.end(), covered.begin(), covered.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, covered.data(), static_cast<uInt>(covered.size())));
    for (int shift = 24; shift >= 0; shift -= 8) c.encrypted.push_back(static_cast<std::uint8_t>(crc >> shift));
    const Bytes gap = krelgen::random_bytes(seed * 1000 + i, 4 + i % 7);  // the next block's length field and more
    c.encrypted.insert(c.encrypted.end(), gap.begin(), gap.end());
  }
  for (std::size_t i = 0; i < c.encrypted.size(); ++i) c.encrypted[i] ^= cycle[i % KEYSTREAM_PERIOD];
  return c;
}

CycleEquations equations_of(const Chunk& c) {
  CycleEquations e;
  for (std::size_t i = 0; i < c.begins.size(); ++i) e.add_crc(c.encrypted, c.begins[i], c.sizes[i]);
  return e;
}

Bytes random_cycle(std::uint64_t seed) { return krelgen::random_bytes(seed, KEYSTREAM_PERIOD); }

// Blocks shorter and longer than the period, at every phase.
const std::vector<std::size_t> block_sizes = {4, 100, 511, 512, 513, 1500, 4100, 8196, 20000, 3};

TEST(PngCrcEquations, TheTrueCycleSatisfiesThemAll) {
  const Bytes cycle = random_cycle(1);
  const CycleEquations e = equations_of(chunk_of(block_sizes, 77, cycle, 2));
  EXPECT_EQ(e.equations(), 32 * block_sizes.size());
  Bytes key = cycle;
  std::vector<bool> known(KEYSTREAM_PERIOD, true);
  const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
  EXPECT_TRUE(solution.consistent);
  EXPECT_EQ(solution.spare, e.equations());
  EXPECT_EQ(solution.unchecked_blocks, 0u);
  EXPECT_EQ(key, cycle);
}

TEST(PngCrcEquations, OneWrongKnownByteBreaksThem) {
  const Bytes cycle = random_cycle(3);
  const CycleEquations e = equations_of(chunk_of(block_sizes, 5, cycle, 4));
  for (std::size_t position : {0, 77, 300, 511}) {
    Bytes key = cycle;
    key[position] ^= 0x01;
    std::vector<bool> known(KEYSTREAM_PERIOD, true);
    EXPECT_FALSE(e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known).consistent)
        << position;
  }
}

// With a few key bytes open and enough blocks, every open byte is fixed,
// to the true one.
TEST(PngCrcEquations, FixTheOpenBytesTheyDetermine) {
  const Bytes cycle = random_cycle(5);
  const CycleEquations e = equations_of(chunk_of({9000, 9000, 9000, 9000, 9000, 9000}, 200, cycle, 6));
  Bytes key = cycle;
  std::vector<bool> known(KEYSTREAM_PERIOD, true);
  for (std::size_t p : {3, 4, 5, 200, 411}) {
    known[p] = false;
    key[p] = 0;
  }
  const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
  EXPECT_TRUE(solution.consistent);
  EXPECT_EQ(solution.positions_determined, 5u);
  EXPECT_EQ(solution.unchecked_blocks, 0u);
  EXPECT_EQ(key, cycle);
  EXPECT_EQ(std::count(known.begin(), known.end(), true), static_cast<std::ptrdiff_t>(KEYSTREAM_PERIOD));
}

// Too few equations for the open bytes: whatever they fix is right, and
// bytes they leave free stay open.
TEST(PngCrcEquations, LeaveOpenWhatTheyDoNotDetermine) {
  const Bytes cycle = random_cycle(7);
  const CycleEquations e = equations_of(chunk_of({3000, 3000}, 0, cycle, 8));
  Bytes key = cycle;
  std::vector<bool> known(KEYSTREAM_PERIOD, true);
  for (std::size_t p = 0; p < 40; ++p) known[p] = false;
  const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
  EXPECT_TRUE(solution.consistent);
  EXPECT_LT(solution.positions_determined, 40u);
  for (std::size_t p = 0; p < KEYSTREAM_PERIOD; ++p) {
    if (known[p]) {
      EXPECT_EQ(key[p], cycle[p]) << p;
    }
  }
}

// One block fixes one open byte with 24 equations to spare, but nothing
// else vouches for it: were it not a real block, its CRC would fix a wrong
// byte. A second block checks it.
TEST(PngCrcEquations, FixNothingABlockAloneWouldFix) {
  const Bytes cycle = random_cycle(9);
  for (std::size_t blocks : {1, 2}) {
    const CycleEquations e = equations_of(chunk_of(std::vector<std::size_t>(blocks, 9000), 10, cycle, 10));
    Bytes key = cycle;
    std::vector<bool> known(KEYSTREAM_PERIOD, true);
    known[100] = false;
    key[100] = 0;
    const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
    EXPECT_TRUE(solution.consistent);
    EXPECT_EQ(solution.spare, blocks * 32 - 8);
    EXPECT_EQ(solution.unchecked_blocks, blocks == 1 ? 1u : 0u);
    EXPECT_EQ(known[100], blocks == 2);
    EXPECT_EQ(key[100], blocks == 2 ? cycle[100] : 0);
  }
}

// Blocks shorter than the cycle see only some of its positions. One alone
// over position 10 is left out; the three over position 300 check each
// other and fix it.
TEST(PngCrcEquations, LeaveOutTheBlocksTheOthersDoNotCheck) {
  const Bytes cycle = random_cycle(15);
  Bytes plain = krelgen::random_bytes(16, 2000);
  const std::vector<std::size_t> begins = {0, 250, 250 + 512, 250 + 1024};
  for (std::size_t begin : begins) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, plain.data() + begin, 100));
    for (std::size_t i = 0; i < 4; ++i) plain[begin + 100 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  }
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= cycle[i % KEYSTREAM_PERIOD];
  CycleEquations e;
  for (std::size_t begin : begins) e.add_crc(plain, begin, 100);
  Bytes key = cycle;
  std::vector<bool> known(KEYSTREAM_PERIOD, true);
  known[10] = known[300] = false;
  key[10] = key[300] = 0;
  const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
  EXPECT_TRUE(solution.consistent);
  EXPECT_EQ(solution.unchecked_blocks, 1u);
  EXPECT_EQ(solution.positions_determined, 1u);
  EXPECT_FALSE(known[10]);
  EXPECT_TRUE(known[300]);
  EXPECT_EQ(key[300], cycle[300]);
}

TEST(PngCrcEquations, AWrongStoredCrcMakesThemInconsistent) {
  const Bytes cycle = random_cycle(11);
  Chunk c = chunk_of({9000, 9000, 9000, 9000}, 10, cycle, 12);
  c.encrypted[c.begins[2] + c.sizes[2] + 1] ^= 0x40;
  const CycleEquations e = equations_of(c);
  Bytes key = cycle;
  std::vector<bool> known(KEYSTREAM_PERIOD, true);
  for (std::size_t p = 0; p < 8; ++p) known[p] = false;
  const auto solution = e.solve(std::span<std::uint8_t, KEYSTREAM_PERIOD>(key.data(), KEYSTREAM_PERIOD), known);
  EXPECT_FALSE(solution.consistent);
  EXPECT_EQ(solution.positions_determined, 0u);
}

TEST(PngCrcEquations, BlocksPastTheChunkAreLeftOut) {
  const Bytes cycle = random_cycle(13);
  const Chunk c = chunk_of({1000}, 0, cycle, 14);
  CycleEquations e;
  e.add_crc(c.encrypted, 0, c.encrypted.size());          // no room for its CRC
  e.add_crc(c.encrypted, c.encrypted.size() + 1, 10);     // starts past the end
  e.add_crc(c.encrypted, 10, static_cast<std::size_t>(-1));  // a size that overflows
  e.add_crc(c.encrypted, 0, 0);
  EXPECT_EQ(e.equations(), 0u);
}

}  // namespace
