// The PNG layout followed from a file's cleartext: its blocks, what it
// refuses, and the image-data headers it predicts further on.

#include "png_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "png_fixture.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::detail::PngLayout;
using dadadev::detail::PredictedBytes;
using testing_support::make_png;
using testing_support::png_blocks;
using testing_support::PngBlockPlace;
using testing_support::PngExtraBlock;
using testing_support::PngFixture;

PngLayout layout_of(ByteView plain) {
  PngLayout layout;
  layout.read(plain);
  return layout;
}

// Every predicted byte is the file's own: the predictions are right.
::testing::AssertionResult all_right(const std::vector<PredictedBytes>& predicted, ByteView plain) {
  for (const PredictedBytes& p : predicted) {
    if (p.offset + p.bytes.size() > plain.size())
      return ::testing::AssertionFailure() << "a prediction at " << p.offset << " past the file's end";
    if (std::memcmp(plain.data() + p.offset, p.bytes.data(), p.bytes.size()) != 0)
      return ::testing::AssertionFailure() << "a wrong prediction at " << p.offset;
  }
  return ::testing::AssertionSuccess();
}

std::vector<PngBlockPlace> idat_blocks(ByteView png) {
  std::vector<PngBlockPlace> blocks;
  for (const PngBlockPlace& b : png_blocks(png))
    if (b.type == "IDAT") blocks.push_back(b);
  return blocks;
}

const Bytes& small_png() {
  static const Bytes png = make_png(PngFixture{.width = 160, .height = 120, .seed = 3, .idat_size = 1024});
  return png;
}

TEST(PngLayout, FollowsTheBlocksToTheEndBlock) {
  const Bytes& png = small_png();
  const auto blocks = png_blocks(png);
  ASSERT_GT(blocks.size(), 10u);
  PngLayout layout;
  layout.read(ByteView(png).first(8));
  EXPECT_EQ(layout.where(), PngLayout::Where::header);
  const PngBlockPlace& idat = blocks[1];
  ASSERT_EQ(idat.type, "IDAT");
  layout.read(ByteView(png).subspan(8, idat.offset + 8 - 8));
  EXPECT_EQ(layout.where(), PngLayout::Where::picture_data);
  layout.read(ByteView(png).subspan(idat.offset + 8, idat.length));
  EXPECT_EQ(layout.where(), PngLayout::Where::header);  // its CRC
  layout.read(ByteView(png).subspan(idat.offset + 8 + idat.length));
  EXPECT_EQ(layout.where(), PngLayout::Where::ended) << layout.problem();
  EXPECT_EQ(layout.offset(), png.size());
}

TEST(PngLayout, AncillaryDataIsNotPictureData) {
  const Bytes png = make_png(PngFixture{.width = 64, .height = 64, .extra_blocks = {PngExtraBlock{"tEXt", 300, 0}}});
  const auto blocks = png_blocks(png);
  ASSERT_EQ(blocks[1].type, "tEXt");
  const PngLayout layout = layout_of(ByteView(png).first(blocks[1].offset + 20));
  EXPECT_EQ(layout.where(), PngLayout::Where::header);
}

TEST(PngLayout, BytesAfterTheEndBlockAreCountedNotRead) {
  const Bytes png = make_png(PngFixture{.width = 64, .height = 64, .bytes_after_end = 100});
  const PngLayout layout = layout_of(png);
  EXPECT_EQ(layout.where(), PngLayout::Where::ended);
  EXPECT_EQ(layout.offset(), png.size());
}

// Fed in pieces cut anywhere (a header, a CRC or the signature split in
// two), the layout ends in the same state as fed at once.
TEST(PngLayout, PiecesCutAnywhereGiveTheSameLayout) {
  const Bytes& png = small_png();
  const auto blocks = idat_blocks(png);
  const std::uint64_t stop = blocks[5].offset + 100;  // inside a block, predictions possible
  const PngLayout whole = layout_of(ByteView(png).first(stop));
  const auto expected = whole.predicted_headers(0, png.size(), png.size());
  ASSERT_FALSE(expected.empty());
  std::vector<std::uint64_t> cuts = {1, 5, 7, 8, 9};
  for (const PngBlockPlace& b : blocks)
    for (std::uint64_t d = 0; d < 12; ++d) {
      cuts.push_back(b.offset + d);  // inside its header
      cuts.push_back(b.offset + 8 + b.length + d);  // inside its CRC and the next header
    }
  for (std::uint64_t cut : cuts) {
    if (cut >= stop) continue;
    PngLayout layout;
    layout.read(ByteView(png).first(cut));
    layout.read(ByteView(png).subspan(cut, stop - cut));
    ASSERT_EQ(layout.where(), whole.where()) << "cut at " << cut << ": " << layout.problem();
    ASSERT_EQ(layout.offset(), stop);
    const auto predicted = layout.predicted_headers(0, png.size(), png.size());
    ASSERT_EQ(predicted.size(), expected.size()) << "cut at " << cut;
    for (std::size_t i = 0; i < predicted.size(); ++i) {
      ASSERT_EQ(predicted[i].offset, expected[i].offset);
      ASSERT_EQ(predicted[i].bytes, expected[i].bytes);
    }
  }
  PngLayout by_bytes;
  for (std::uint64_t i = 0; i < stop; ++i) by_bytes.read(ByteView(png).subspan(i, 1));
  EXPECT_EQ(by_bytes.where(), whole.where());
  EXPECT_EQ(by_bytes.predicted_headers(0, png.size(), png.size()).size(), expected.size());
}

struct BrokenCase {
  const char* name;
  std::uint64_t at;  // offset of the bytes replaced
  Bytes bytes;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class PngLayoutRefuses : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(PngLayoutRefuses, ABrokenFile) {
  Bytes png = small_png();
  const BrokenCase& c = GetParam();
  std::memcpy(png.data() + c.at, c.bytes.data(), c.bytes.size());
  const PngLayout layout = layout_of(png);
  EXPECT_EQ(layout.where(), PngLayout::Where::broken);
  EXPECT_FALSE(layout.problem().empty());
  EXPECT_TRUE(layout.predicted_headers(0, png.size(), png.size()).empty());
}

// small_png: signature, IHDR at 8 (data at 16, CRC at 29), the first IDAT at 33.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngLayoutRefuses,
    ::testing::Values(BrokenCase{"signature", 1, {'p'}}, BrokenCase{"length_past_2_31", 33, {0x80, 0, 0, 0}},
                      BrokenCase{"length_all_ones", 33, {0xFF, 0xFF, 0xFF, 0xFF}},
                      BrokenCase{"type_with_a_digit", 37, {'I', 'D', 'A', '7'}},
                      BrokenCase{"type_reserved_bit", 37, {'I', 'D', 'a', 'T'}},
                      BrokenCase{"first_block_not_ihdr", 12, {'I', 'D', 'A', 'T'}},
                      BrokenCase{"ihdr_length", 8, {0, 0, 0, 14}}, BrokenCase{"ihdr_crc", 29, {0, 0, 0, 0}},
                      BrokenCase{"idat_data", 60, {0x55}}, BrokenCase{"ihdr_twice", 37, {'I', 'H', 'D', 'R'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngLayout, RefusesAnEndBlockWithData) {
  Bytes png = small_png();
  png[png.size() - 12 + 3] = 1;
  EXPECT_EQ(layout_of(png).where(), PngLayout::Where::broken);
}

// The predicted headers are the file's own, up to the last full block, for
// every way the image data may end.
struct EndCase {
  const char* name;
  PngFixture fixture;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PngPredictions : public ::testing::TestWithParam<EndCase> {};

TEST_P(PngPredictions, AreRightToTheLastFullBlock) {
  const Bytes png = make_png(GetParam().fixture);
  const auto blocks = idat_blocks(png);
  ASSERT_GE(blocks.size(), 6u);
  const PngLayout layout = layout_of(ByteView(png).first(blocks[2].offset + 10));
  const auto predicted = layout.predicted_headers(0, png.size(), png.size());
  EXPECT_TRUE(all_right(predicted, png));
  // Every header from the fourth block on, but the last block's.
  ASSERT_EQ(predicted.size(), blocks.size() - 4);
  EXPECT_EQ(predicted.front().offset, blocks[3].offset);
  EXPECT_EQ(predicted.back().offset, blocks[blocks.size() - 2].offset);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngPredictions,
    ::testing::Values(
        EndCase{"end_block_only", PngFixture{.width = 160, .height = 120, .seed = 4, .idat_size = 2000}},
        EndCase{"text_before_data", PngFixture{.width = 160, .height = 120, .seed = 5, .idat_size = 2048,
                                               .extra_blocks = {PngExtraBlock{"iTXt", 5000, 0}}}},
        EndCase{"block_size_not_a_power_of_two", PngFixture{.width = 160, .height = 120, .seed = 6, .idat_size = 3001}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another block after the image data, or bytes after the end block, put
// the end of the file further than the image data's end: the predictions
// then go on past the last image-data block, wrong from its header on (the
// proof of a cycle is what catches them).
TEST(PngPredictions, AFileLongerThanItsImageDataMisleadsFromTheLastHeaderOn) {
  for (const PngFixture& fixture :
       {PngFixture{.width = 160, .height = 120, .seed = 7, .idat_size = 2000, .bytes_after_end = 5000},
        PngFixture{.width = 160, .height = 120, .seed = 8, .idat_size = 2000,
                   .extra_blocks = {PngExtraBlock{"tEXt", 5000, 1000}}}}) {
    const Bytes png = make_png(fixture);
    const auto blocks = idat_blocks(png);
    const PngLayout layout = layout_of(ByteView(png).first(blocks[1].offset + 10));
    const auto predicted = layout.predicted_headers(0, png.size(), png.size());
    std::vector<PredictedBytes> before_last, from_last;
    for (const PredictedBytes& p : predicted) (p.offset < blocks.back().offset ? before_last : from_last).push_back(p);
    EXPECT_EQ(before_last.size(), blocks.size() - 3);
    EXPECT_TRUE(all_right(before_last, png));
    ASSERT_FALSE(from_last.empty());
    EXPECT_EQ(from_last.front().offset, blocks.back().offset);
    for (const PredictedBytes& p : from_last) EXPECT_FALSE(all_right({p}, png)) << p.offset;
  }
}

TEST(PngPredictions, AreClippedToTheRangeAsked) {
  const Bytes& png = small_png();
  const auto blocks = idat_blocks(png);
  const PngLayout layout = layout_of(ByteView(png).first(blocks[1].offset + 10));
  const std::uint64_t begin = blocks[4].offset + 3;
  const std::uint64_t end = blocks[7].offset + 5;
  const auto predicted = layout.predicted_headers(begin, end, png.size());
  ASSERT_EQ(predicted.size(), 4u);
  EXPECT_EQ(predicted.front().offset, begin);
  EXPECT_EQ(predicted.front().bytes.size(), 5u);
  EXPECT_EQ(predicted.back().offset, blocks[7].offset);
  EXPECT_EQ(predicted.back().bytes.size(), 5u);
  EXPECT_TRUE(all_right(predicted, png));
  EXPECT_TRUE(layout.predicted_headers(end, begin, png.size()).empty());
}

TEST(PngPredictions, NoneWithoutARunOfImageData) {
  const Bytes png = make_png(PngFixture{.width = 160, .height = 120, .seed = 9, .idat_size = 1024,
                                        .extra_blocks = {PngExtraBlock{"tEXt", 200, 0}, PngExtraBlock{"tEXt", 200, 3}}});
  const auto blocks = png_blocks(png);
  ASSERT_EQ(blocks[1].type, "tEXt");
  ASSERT_EQ(blocks[5].type, "tEXt");
  // Before any image data; just after another block; and when what was read
  // of the next header is not that of an image-data block.
  for (std::uint64_t stop : {blocks[1].offset + 20, blocks[6].offset, blocks[5].offset + 6, std::uint64_t{5}}) {
    const PngLayout layout = layout_of(ByteView(png).first(stop));
    EXPECT_TRUE(layout.predicted_headers(0, png.size(), png.size()).empty()) << "stopped at " << stop;
  }
  // The whole image in one block: the next one would start past the end.
  const Bytes one = make_png(PngFixture{.width = 160, .height = 120, .seed = 9, .idat_size = 0});
  EXPECT_TRUE(layout_of(ByteView(one).first(100)).predicted_headers(0, one.size(), one.size()).empty());
}

TEST(PngPredictions, HugeOffsetsNeitherOverflowNorRunLong) {
  const Bytes& png = small_png();
  const PngLayout layout = layout_of(ByteView(png).first(idat_blocks(png)[1].offset + 10));
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_LE(layout.predicted_headers(max - 5000, max, max).size(), 5u);
  EXPECT_TRUE(layout.predicted_headers(max - 10, max, 100).empty());
  EXPECT_TRUE(layout.predicted_headers(0, max, 0).empty());
  const auto far = layout.predicted_headers(max / 2, max / 2 + 10000, max);
  ASSERT_FALSE(far.empty());
  EXPECT_GE(far.front().offset, max / 2);
}

}  // namespace
