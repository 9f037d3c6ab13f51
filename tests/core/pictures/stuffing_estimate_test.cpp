#include "stuffing_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dadadev/keystream.hpp"
#include "jpeg_fixture.hpp"
#include "jpeg_layout.hpp"
#include "krel_model.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::agree_on_cycle;
using dadadev::detail::ByteRange;
using dadadev::detail::JpegLayout;
using dadadev::detail::CycleEstimate;
using dadadev::detail::estimate_cycle;
using dadadev::detail::StuffingEvidence;

constexpr std::uint64_t kChunk = 1;  // chunk 0 is known by other means

// Entropy-coded data as an encoder writes it: random bytes, each 0xFF
// stuffed with 0x00, and a restart marker every `restart_every` bytes.
[[nodiscard]] Bytes picture_data(std::uint64_t seed, std::size_t size, std::size_t restart_every = 0) {
  const Bytes random = krelgen::random_bytes(seed, size);
  Bytes data;
  data.reserve(size + size / 128);
  std::size_t since = 0;
  unsigned restart = 0;
  for (std::size_t i = 0; data.size() < size; ++i) {
    data.push_back(random[i]);
    if (random[i] == 0xFF) data.push_back(0x00);
    if (restart_every != 0 && ++since == restart_every) {
      since = 0;
      data.push_back(0xFF);
      data.push_back(static_cast<std::uint8_t>(0xD0 + restart++ % 8));
    }
  }
  data.resize(size);
  return data;
}

// `plain` at offset `position` of the chunk, encrypted as Krel does.
[[nodiscard]] Bytes encrypted(const krelgen::KrelModel& krel, Bytes plain, std::size_t position) {
  krel.apply(plain, kChunk * CHUNK_SIZE + position);
  return plain;
}

[[nodiscard]] std::size_t right_positions(const CycleEstimate& estimate, const krelgen::Cycle& cycle) {
  std::size_t right = 0;
  for (std::size_t j = 0; j < KEYSTREAM_PERIOD; ++j) right += estimate.cycle[j] == cycle[j];
  return right;
}

[[nodiscard]] bool is(const Bytes& bytes, const krelgen::Cycle& cycle) {
  return std::equal(bytes.begin(), bytes.end(), cycle.begin(), cycle.end());
}

struct FullChunkCase {
  const char* name;
  std::size_t restart_every;
  std::size_t position;  // where in the chunk the picture data begins
  std::size_t pieces;    // added in this many spans
};

class StuffingEstimateFullChunkTest : public ::testing::TestWithParam<FullChunkCase> {};

TEST_P(StuffingEstimateFullChunkTest, FindsEveryByteOfTheCycleSurely) {
  const FullChunkCase& c = GetParam();
  const krelgen::KrelModel krel(11);
  const std::size_t size = CHUNK_SIZE - c.position;
  const Bytes data = encrypted(krel, picture_data(21, size, c.restart_every), c.position);
  StuffingEvidence evidence;
  for (std::size_t piece = 0; piece < c.pieces; ++piece) {
    const std::size_t begin = size * piece / c.pieces;
    const std::size_t end = size * (piece + 1) / c.pieces;
    evidence.add(std::span(data).subspan(begin, end - begin), c.position + begin, c.restart_every != 0);
  }
  EXPECT_EQ(evidence.bytes(), size);
  const CycleEstimate estimate = estimate_cycle(evidence);
  ASSERT_EQ(estimate.cycle.size(), KEYSTREAM_PERIOD);
  ASSERT_EQ(estimate.margin.size(), KEYSTREAM_PERIOD);
  EXPECT_TRUE(is(estimate.cycle, krel.cycle(kChunk))) << right_positions(estimate, krel.cycle(kChunk)) << " of 512";
  // Every byte preferred, most of them by the margin that makes a file sure.
  std::vector<std::uint32_t> margins = estimate.margin;
  std::sort(margins.begin(), margins.end());
  EXPECT_GT(margins.front(), 0u);
  EXPECT_GE(margins[margins.size() / 2], 40u);
}

INSTANTIATE_TEST_SUITE_P(Chunks, StuffingEstimateFullChunkTest,
                         ::testing::Values(FullChunkCase{"whole", 0, 0, 1},
                                           FullChunkCase{"restart_markers", 700, 0, 1},
                                           FullChunkCase{"restart_marker_every_100_bytes", 100, 0, 1},
                                           FullChunkCase{"from_mid_cycle", 0, 12345, 1},
                                           FullChunkCase{"in_pieces", 0, 77, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// An encoder's file as long as a chunk, its first CHUNK_SIZE bytes taken
// for the chunk: the layout names the picture data among them.
struct EncodedCase {
  const char* name;
  bool progressive;
  unsigned restart_interval;
};

class StuffingEstimateEncodedTest : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(StuffingEstimateEncodedTest, FindsTheCycleFromAnEncodersPictureDataSurely) {
  krelgen::JpegFixture settings;
  settings.width = 1600;
  settings.height = 1200;
  settings.quality = 90;
  settings.seed = 7;
  settings.progressive = GetParam().progressive;
  settings.restart_interval = GetParam().restart_interval;
  Bytes file = krelgen::make_jpeg(settings);
  ASSERT_GT(file.size(), CHUNK_SIZE);
  file.resize(CHUNK_SIZE);
  JpegLayout layout;
  std::vector<ByteRange> picture;
  layout.read(file, &picture);
  ASSERT_EQ(layout.where(), JpegLayout::Where::picture_data) << layout.problem();

  const krelgen::KrelModel krel(23);
  krel.apply(file, kChunk * CHUNK_SIZE);
  StuffingEvidence evidence;
  for (const ByteRange& range : picture)
    evidence.add(std::span(file).subspan(range.begin, range.end - range.begin), range.begin, layout.restart_markers());
  const CycleEstimate estimate = estimate_cycle(evidence);
  EXPECT_TRUE(is(estimate.cycle, krel.cycle(kChunk))) << right_positions(estimate, krel.cycle(kChunk)) << " of 512";
  // A full chunk of picture data backs nearly every byte on its own (from a
  // margin of 20; a position with a single stuffed 0xFF falls short):
  // restart markers must not blur the bytes they follow.
  const auto short_of_backing = std::count_if(estimate.margin.begin(), estimate.margin.end(),
                                              [](std::uint32_t margin) { return margin < 20; });
  EXPECT_LE(short_of_backing, 5);
}

INSTANTIATE_TEST_SUITE_P(Encoders, StuffingEstimateEncodedTest,
                         ::testing::Values(EncodedCase{"baseline", false, 0}, EncodedCase{"restarts", false, 40},
                                           EncodedCase{"progressive_restarts", true, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StuffingEstimateTest, ScoresRestartMarkersWhereTheLayoutSaysTheyMayBe) {
  // The same data read as if it could not hold restart markers is scored
  // lower: each marker counts against the true cycle.
  const krelgen::KrelModel krel(12);
  const Bytes data = encrypted(krel, picture_data(22, 200000, 20), 0);
  StuffingEvidence announced;
  announced.add(data, 0, true);
  StuffingEvidence unannounced;
  unannounced.add(data, 0, false);
  const CycleEstimate with = estimate_cycle(announced);
  const CycleEstimate without = estimate_cycle(unannounced);
  EXPECT_GT(right_positions(with, krel.cycle(kChunk)), right_positions(without, krel.cycle(kChunk)));
}

TEST(StuffingEstimateTest, MergingFilesEqualsAddingThemToOneEvidence) {
  const krelgen::KrelModel krel(13);
  StuffingEvidence one;
  StuffingEvidence merged;
  for (std::uint64_t file = 0; file < 3; ++file) {
    const Bytes data = encrypted(krel, picture_data(30 + file, 60000), 1000 * file);
    one.add(data, 1000 * file, false);
    StuffingEvidence own;
    own.add(data, 1000 * file, false);
    merged.merge(own);
  }
  EXPECT_EQ(merged.bytes(), one.bytes());
  EXPECT_TRUE(std::ranges::equal(merged.pairs(), one.pairs()));
  EXPECT_TRUE(std::ranges::equal(merged.firsts(), one.firsts()));
}

TEST(StuffingEstimateTest, NoEvidenceGivesNoPreference) {
  const CycleEstimate estimate = estimate_cycle(StuffingEvidence{});
  ASSERT_EQ(estimate.margin.size(), KEYSTREAM_PERIOD);
  EXPECT_EQ(*std::max_element(estimate.margin.begin(), estimate.margin.end()), 0u);
}

TEST(StuffingEstimateTest, KeepsToItsChunk) {
  StuffingEvidence evidence;
  const Bytes data = krelgen::random_bytes(5, 1000);
  evidence.add(data, CHUNK_SIZE, false);
  EXPECT_EQ(evidence.bytes(), 0u) << "a position past the chunk";
  evidence.add(data, CHUNK_SIZE - 100, false);
  EXPECT_EQ(evidence.bytes(), 100u) << "bytes past the chunk's end are another cycle's";
  evidence.add({}, 0, false);
  evidence.add(std::span(data).first(1), 0, false);  // one byte: no pair
  EXPECT_EQ(evidence.bytes(), 101u);
}

TEST(StuffingEstimateTest, CountsEveryPairAtItsPositionWhereverASpanBegins) {
  struct Span {
    std::size_t position;
    std::size_t size;
    bool restart;
  };
  for (const Span span : {Span{0, 5000, false}, Span{77, 5000, true}, Span{510, 3, false}, Span{300, 700, false},
                          Span{CHUNK_SIZE - 1000, 1000, true}}) {
    const Bytes data = krelgen::random_bytes(span.position + span.size, span.size);
    StuffingEvidence evidence;
    evidence.add(data, span.position, span.restart);
    std::map<std::uint32_t, std::uint32_t> expected;  // code -> count
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
      const std::uint32_t ring = static_cast<std::uint32_t>((span.position + i) % KEYSTREAM_PERIOD);
      ++expected[(ring << 17) | (std::uint32_t{data[i]} << 9) | (std::uint32_t{data[i + 1]} << 1) | (span.restart ? 1 : 0)];
    }
    std::map<std::uint32_t, std::uint32_t> counted;
    std::uint32_t previous = 0;
    for (const std::uint32_t entry : evidence.pairs()) {
      EXPECT_GE(entry >> 6, previous) << "entries stay sorted";
      previous = entry >> 6;
      counted[entry >> 6] += entry & 63;
    }
    EXPECT_EQ(counted, expected) << "span at " << span.position << " of " << span.size;
  }
}

TEST(StuffingEstimateTest, APairSeenOftenKeepsItsWholeCount) {
  // One byte over and over: each position sees one pair hundreds of times,
  // more than one entry holds; merged twice, more again.
  const Bytes same(100000, 0xA5);
  StuffingEvidence evidence;
  evidence.add(same, 0, false);
  StuffingEvidence twice;
  twice.merge(evidence);
  twice.merge(evidence);
  for (const StuffingEvidence* e : {&evidence, &twice}) {
    std::uint64_t total = 0;
    std::uint32_t previous_code = 0;
    for (const std::uint32_t entry : e->pairs()) {
      const std::uint32_t count = entry & 63;
      const std::uint32_t code = entry >> 6;
      ASSERT_GT(count, 0u);
      ASSERT_GE(code, previous_code) << "entries stay sorted";
      EXPECT_EQ((code >> 9) & 0xFF, 0xA5u);
      EXPECT_EQ((code >> 1) & 0xFF, 0xA5u);
      previous_code = code;
      total += count;
    }
    EXPECT_EQ(total, (same.size() - 1) * (e == &twice ? 2 : 1));
  }
}

TEST(StuffingEstimateTest, MemoryStaysBoundedAndTheEstimateRightPastTheCap) {
  // Two full chunks hold more distinct pairs than are kept: those seen
  // once go, the true ones (seen at every stuffed 0xFF) stay.
  const krelgen::KrelModel krel(14);
  StuffingEvidence joint;
  for (std::uint64_t file = 0; file < 2; ++file) {
    StuffingEvidence own;
    own.add(encrypted(krel, picture_data(40 + file, CHUNK_SIZE), 0), 0, false);
    joint.merge(own);
  }
  EXPECT_LE(joint.pairs().size(), std::size_t{1} << 20);
  EXPECT_EQ(joint.bytes(), 2 * CHUNK_SIZE);
  EXPECT_TRUE(is(estimate_cycle(joint).cycle, krel.cycle(kChunk)));
}

// The estimates of files of one chunk, each from `size` bytes of picture
// data (or of text, as metadata wrongly taken for it would be), and the
// joint estimate.
struct Estimates {
  std::vector<CycleEstimate> per_file;
  CycleEstimate joint;
};

enum class Kind { picture, text };

[[nodiscard]] Estimates estimates(const krelgen::KrelModel& krel, const std::vector<Kind>& files, std::size_t size,
                                  std::uint64_t seed) {
  Estimates out;
  StuffingEvidence joint;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const Bytes plain =
        files[f] == Kind::picture ? picture_data(seed + f, size) : krelgen::text_bytes(seed + f, size);
    StuffingEvidence own;
    own.add(encrypted(krel, plain, 0), 0, false);
    out.per_file.push_back(estimate_cycle(own));
    joint.merge(own);
  }
  out.joint = estimate_cycle(joint);
  return out;
}

TEST(StuffingAgreementTest, ThreeFilesOfAFullChunkAgreeOnTheCycle) {
  const krelgen::KrelModel krel(15);
  const Estimates e = estimates(krel, {Kind::picture, Kind::picture, Kind::picture}, CHUNK_SIZE, 50);
  const auto agreed = agree_on_cycle(e.per_file, e.joint);
  ASSERT_TRUE(agreed.cycle.has_value());
  EXPECT_TRUE(is(*agreed.cycle, krel.cycle(kChunk)));
  EXPECT_EQ(agreed.files_agreeing, 3u);
  EXPECT_EQ(agreed.weak_positions, 0u);
  EXPECT_EQ(agreed.disputed_positions, 0u);
}

TEST(StuffingAgreementTest, OneFileIsNeverEnough) {
  const krelgen::KrelModel krel(16);
  const Estimates e = estimates(krel, {Kind::picture}, CHUNK_SIZE, 60);
  ASSERT_TRUE(is(e.joint.cycle, krel.cycle(kChunk)));
  const auto agreed = agree_on_cycle(e.per_file, e.joint);
  EXPECT_FALSE(agreed.cycle.has_value());
  EXPECT_EQ(agreed.weak_positions, KEYSTREAM_PERIOD);
}

TEST(StuffingAgreementTest, ACopyOfAFileIsNotASecondWitness) {
  const krelgen::KrelModel krel(17);
  Estimates e = estimates(krel, {Kind::picture}, CHUNK_SIZE, 70);
  e.per_file.push_back(e.per_file.front());
  const auto agreed = agree_on_cycle(e.per_file, e.joint);
  EXPECT_FALSE(agreed.cycle.has_value());
  EXPECT_EQ(agreed.weak_positions, KEYSTREAM_PERIOD);
}

TEST(StuffingAgreementTest, FilesTooShortToBeSureGiveNoCycle) {
  const krelgen::KrelModel krel(18);
  const Estimates e = estimates(krel, {Kind::picture, Kind::picture, Kind::picture}, 100000, 80);
  const auto agreed = agree_on_cycle(e.per_file, e.joint);
  EXPECT_FALSE(agreed.cycle.has_value());
  EXPECT_GT(agreed.weak_positions, 0u);
}

struct TextCase {
  const char* name;
  std::vector<Kind> files;
};

class StuffingAgreementTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StuffingAgreementTextTest, TextTakenForPictureDataNeverLeadsToAWrongCycle) {
  for (std::uint64_t seed = 0; seed < 2; ++seed) {
    const krelgen::KrelModel krel(100 + seed);
    const Estimates e = estimates(krel, GetParam().files, CHUNK_SIZE, 90 + 10 * seed);
    const auto agreed = agree_on_cycle(e.per_file, e.joint);
    if (agreed.cycle.has_value()) {
      EXPECT_TRUE(is(*agreed.cycle, krel.cycle(kChunk))) << "seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, StuffingAgreementTextTest,
    ::testing::Values(TextCase{"text_and_one_picture", {Kind::text, Kind::picture}},
                      TextCase{"two_texts", {Kind::text, Kind::text}},
                      TextCase{"text_and_two_pictures", {Kind::picture, Kind::text, Kind::picture}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StuffingAgreementTest, TextAndOnePictureAreRefused) {
  const krelgen::KrelModel krel(19);
  const Estimates e = estimates(krel, {Kind::text, Kind::picture}, CHUNK_SIZE, 110);
  const auto agreed = agree_on_cycle(e.per_file, e.joint);
  EXPECT_FALSE(agreed.cycle.has_value());
  EXPECT_GT(agreed.weak_positions + agreed.disputed_positions, 0u);
}

TEST(StuffingAgreementTest, ASureFileThatSaysOtherwiseBlocksTheCycle) {
  const krelgen::KrelModel krel(20);
  Estimates e = estimates(krel, {Kind::picture, Kind::picture, Kind::picture}, CHUNK_SIZE, 120);
  ASSERT_TRUE(agree_on_cycle(e.per_file, e.joint).cycle.has_value());
  CycleEstimate dissent = e.per_file.front();
  dissent.cycle[300] ^= 0x5A;
  dissent.margin[300] = 20;
  e.per_file.push_back(dissent);
  auto agreed = agree_on_cycle(e.per_file, e.joint);
  EXPECT_FALSE(agreed.cycle.has_value());
  EXPECT_EQ(agreed.disputed_positions, 1u);
  EXPECT_EQ(agreed.files_agreeing, 3u);

  e.per_file.back().margin[300] = 19;  // unsure of it: no veto
  agreed = agree_on_cycle(e.per_file, e.joint);
  ASSERT_TRUE(agreed.cycle.has_value());
  EXPECT_TRUE(is(*agreed.cycle, krel.cycle(kChunk)));
}

TEST(StuffingAgreementTest, MalformedEstimatesAreNoWitnesses) {
  const krelgen::KrelModel krel(21);
  Estimates e = estimates(krel, {Kind::picture}, CHUNK_SIZE, 130);
  CycleEstimate cut = e.per_file.front();
  cut.margin.resize(100);
  e.per_file.push_back(cut);
  EXPECT_FALSE(agree_on_cycle(e.per_file, e.joint).cycle.has_value());
  CycleEstimate empty_joint;
  EXPECT_FALSE(agree_on_cycle({e.per_file.front(), e.per_file.front()}, empty_joint).cycle.has_value());
}

}  // namespace
