#include "dadadev/keystream_merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krel_model.hpp"

namespace {

using dadadev::BlockOrigin;
using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::KeystreamOrigins;
using dadadev::KnownKeystream;
using dadadev::LabelledKeystream;
using dadadev::MergedSources;

constexpr std::uint64_t kInfection = 41;
constexpr std::uint64_t kOtherInfection = 42;

// The blocks a source of `seed` proves: `blocks` blocks, the last
// `last_size` bytes long.
Keystream blocks_of(std::uint64_t seed, std::size_t blocks, std::size_t last_size = KEYSTREAM_PERIOD) {
  Keystream keystream = krelgen::KrelModel(seed).keystream(blocks);
  keystream.back().resize(last_size);
  return keystream;
}

// A source named `label` giving `blocks`, every one of `source`.
LabelledKeystream source_of(const std::string& label, Keystream blocks, BlockSource source = BlockSource::pair,
                            const std::string& suffix = ".Krel") {
  return {label, KnownKeystream(std::move(blocks), BlockOrigin{source, label}, suffix)};
}

// What a source of `seed` proves: `blocks` blocks, the last `last_size`
// bytes long, every one of `source`.
LabelledKeystream proved(const std::string& label, std::uint64_t seed, std::size_t blocks,
                         std::size_t last_size = KEYSTREAM_PERIOD, BlockSource source = BlockSource::pair,
                         const std::string& suffix = ".Krel") {
  return source_of(label, blocks_of(seed, blocks, last_size), source, suffix);
}

Bytes cycle(std::uint64_t seed, std::size_t chunk) {
  const krelgen::Cycle c = krelgen::KrelModel(seed).cycle(chunk);
  return Bytes(c.begin(), c.end());
}

TEST(MergeSources, TheLongestAgreeingBlockOfEachChunk) {
  const std::vector<LabelledKeystream> sources = {
      proved("letter.docx.Krel", kInfection, 2, 100),    // chunk 1 short
      proved("report.pdf.Krel", kInfection, 4, 300),     // longer, agreeing
      proved("logo.png.Krel", kInfection, 1, 512),       // adds nothing
  };
  const MergedSources merged = dadadev::merge_sources(sources);
  EXPECT_TRUE(merged.notes.empty()) << merged.notes.front();
  EXPECT_EQ(merged.keystream.suffix(), ".Krel");
  ASSERT_EQ(merged.keystream.blocks().size(), 4u);
  for (std::size_t chunk = 0; chunk < 3; ++chunk) EXPECT_EQ(merged.keystream.blocks()[chunk], cycle(kInfection, chunk));
  EXPECT_EQ(merged.keystream.blocks()[3].size(), 300u);
  EXPECT_EQ(merged.keystream.origins()[0].evidence, "letter.docx.Krel") << "the first of equal blocks stays";
  EXPECT_EQ(merged.keystream.origins()[1].evidence, "report.pdf.Krel") << "a longer block replaces a shorter one";
  EXPECT_EQ(merged.keystream.origins()[3].evidence, "report.pdf.Krel");
}

TEST(MergeSources, ABlockPastOneCycleCoversNoMore) {
  // A pair's block holds its chunk's bytes whole: 1536 bytes of chunk 0 are
  // the cycle thrice, no more than another source's 512.
  Keystream thrice = blocks_of(kInfection, 1);
  Bytes& block = thrice[0];
  const Bytes once = block;
  for (int i = 0; i < 2; ++i) block.insert(block.end(), once.begin(), once.end());
  const std::vector<LabelledKeystream> sources = {source_of("letter.docx.Krel", std::move(thrice)),
                                                  proved("setup.exe.Krel", kInfection, 2)};
  const MergedSources merged = dadadev::merge_sources(sources);
  EXPECT_TRUE(merged.notes.empty());
  ASSERT_EQ(merged.keystream.origins().size(), 2u);
  EXPECT_EQ(merged.keystream.origins()[0].evidence, "letter.docx.Krel");
  EXPECT_EQ(merged.keystream.origins()[1].evidence, "setup.exe.Krel");
}

struct LeftOut {
  const char* what;
  LabelledKeystream second;
  const char* note;
};

class MergeSourcesLeavesOut : public ::testing::TestWithParam<LeftOut> {};

// A second source that cannot be of the first one's infection is left out
// whole; the first one's keystream stands unchanged.
TEST_P(MergeSourcesLeavesOut, ASourceThatDisagreesWithTheFirst) {
  const std::vector<LabelledKeystream> sources = {proved("letter.docx.Krel", kInfection, 2), GetParam().second};
  const MergedSources merged = dadadev::merge_sources(sources);
  ASSERT_EQ(merged.notes.size(), 1u);
  EXPECT_EQ(merged.notes[0], GetParam().note);
  ASSERT_EQ(merged.keystream.blocks().size(), 2u) << GetParam().what;
  EXPECT_EQ(merged.keystream.blocks()[1], cycle(kInfection, 1));
  EXPECT_EQ(merged.keystream.origins()[1].evidence, "letter.docx.Krel");
  EXPECT_EQ(merged.keystream.suffix(), ".Krel");
}

LabelledKeystream damaged_in_chunk_one() {
  Keystream blocks = blocks_of(kInfection, 3);
  blocks[1][77] ^= 0x10;
  return source_of("saved.keystream", std::move(blocks));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeSourcesLeavesOut,
    ::testing::Values(
        LeftOut{"another infection's pair", proved("photo.jpg.Krel", kOtherInfection, 5),
                "Left out photo.jpg.Krel: its chunk 0 disagrees with the keystream proved before it (another "
                "infection, or a damaged file)."},
        LeftOut{"a damaged keystream file", damaged_in_chunk_one(),
                "Left out saved.keystream: its chunk 1 disagrees with the keystream proved before it (another "
                "infection, or a damaged file)."},
        LeftOut{"another suffix", proved("a.txt.x7.Krel", kInfection, 3, 512, BlockSource::pair, ".x7.Krel"),
                "Left out a.txt.x7.Krel: its suffix .x7.Krel is not .Krel (another infection)."}),
    [](const ::testing::TestParamInfo<LeftOut>& info) { return "case" + std::to_string(info.index); });

TEST(MergeSources, SuffixesDifferingInCaseOnlyAgree) {
  const std::vector<LabelledKeystream> sources = {
      proved("a.Krel", kInfection, 1), proved("b.KREL", kInfection, 2, 512, BlockSource::catalogue, ".KREL")};
  const MergedSources merged = dadadev::merge_sources(sources);
  EXPECT_TRUE(merged.notes.empty());
  EXPECT_EQ(merged.keystream.suffix(), ".Krel");
  ASSERT_EQ(merged.keystream.blocks().size(), 2u);
  EXPECT_EQ(merged.keystream.origins()[1].source, BlockSource::catalogue);
}

TEST(MergeSources, AProvedBlockStandsAgainstAnInferredOne) {
  // A keystream file saved with inference whose chunk 2 is wrong, then a
  // pair that proves chunk 2: the pair's block is used, the file's other
  // blocks still serve, and the log says which block was set aside.
  Keystream saved_blocks = blocks_of(kInfection, 4);
  saved_blocks[2][5] ^= 0x01;
  const LabelledKeystream saved = source_of("saved.keystream", std::move(saved_blocks), BlockSource::inferred);
  const std::vector<LabelledKeystream> sources = {saved, proved("big.db.Krel", kInfection, 3, 512)};
  const MergedSources merged = dadadev::merge_sources(sources);
  ASSERT_EQ(merged.notes.size(), 1u);
  EXPECT_EQ(merged.notes[0],
            "Set aside inferred chunk 2 of saved.keystream: the keystream proved by big.db.Krel disagrees with it.");
  ASSERT_EQ(merged.keystream.blocks().size(), 4u);
  EXPECT_EQ(merged.keystream.blocks()[2], cycle(kInfection, 2));
  EXPECT_EQ(merged.keystream.origins()[2].source, BlockSource::pair);
  EXPECT_EQ(merged.keystream.origins()[0].source, BlockSource::pair) << "proved over inferred of the same length";
  EXPECT_EQ(merged.keystream.origins()[3].source, BlockSource::inferred);

  // The other way round: the proved block came first and stays.
  const std::vector<LabelledKeystream> reversed = {proved("big.db.Krel", kInfection, 3, 512), saved};
  const MergedSources second = dadadev::merge_sources(reversed);
  ASSERT_EQ(second.notes.size(), 1u);
  EXPECT_EQ(second.notes[0],
            "Set aside inferred chunk 2 of saved.keystream: the keystream merged before it disagrees with it.");
  EXPECT_EQ(second.keystream.blocks()[2], cycle(kInfection, 2));
  EXPECT_EQ(second.keystream.blocks().size(), 4u);
}

TEST(MergeSources, SourcesWithoutBlocksArePassedOver) {
  const LabelledKeystream empty{"nothing.Krel", KnownKeystream({}, KeystreamOrigins{}, ".other")};
  const std::vector<LabelledKeystream> sources = {empty, proved("a.Krel", kInfection, 1)};
  const MergedSources merged = dadadev::merge_sources(sources);
  EXPECT_TRUE(merged.notes.empty());
  EXPECT_EQ(merged.keystream.suffix(), ".Krel") << "a source that gave nothing does not set the suffix";
  EXPECT_EQ(dadadev::merge_sources(std::vector<LabelledKeystream>{}).keystream.block_count(), 0u);
}

struct Summary {
  std::vector<std::size_t> block_sizes;
  std::uint64_t longest;
  const char* text;
};

class CoverageSummary : public ::testing::TestWithParam<Summary> {};

TEST_P(CoverageSummary, SaysWhatIsCoveredAndWhatTheTreeNeeds) {
  Keystream keystream;
  for (const std::size_t size : GetParam().block_sizes) keystream.push_back(Bytes(size, 0x5A));
  EXPECT_EQ(dadadev::coverage_summary(keystream, GetParam().longest), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoverageSummary,
    ::testing::Values(
        Summary{{512, 512, 512}, 87 * CHUNK_SIZE - 5,
                "Keystream covers chunks 0-2 (the first 2.3 MiB of every file); the longest encrypted file below the "
                "start folder needs 87."},
        Summary{{512}, 1000, "Keystream covers chunk 0 (the first 800.0 KiB of every file); the longest encrypted "
                             "file below the start folder needs 1."},
        Summary{{512, 100}, CHUNK_SIZE + 1,
                "Keystream covers chunk 0 (the first 800.0 KiB of every file); the longest encrypted file below the "
                "start folder needs 2."},
        Summary{{200}, 0, "Keystream covers no whole chunk from the first; the longest encrypted file below the start "
                          "folder needs 0."},
        Summary{{512, 0, 512, 512, 0, 512}, 6 * CHUNK_SIZE,
                "Keystream covers chunk 0 (the first 800.0 KiB of every file) and chunks 2-3, 5; the longest "
                "encrypted file below the start folder needs 6."}),
    [](const ::testing::TestParamInfo<Summary>& info) { return "case" + std::to_string(info.index); });

}  // namespace
