// The PNG proof fed in pieces: wherever the pieces are cut, it says what the
// check of the whole prefix says; a copy tried on a wrong piece leaves the
// original as it was; a fault in a later piece is caught by the state that
// read the earlier ones.

#include "png_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "png_fixture.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::detail::check_png_prefix;
using dadadev::detail::PngCheck;
using dadadev::detail::PngProofState;
using testing_support::make_png;
using testing_support::png_blocks;
using testing_support::PngBlockPlace;
using testing_support::PngColour;
using testing_support::PngExtraBlock;
using testing_support::PngFixture;
using testing_support::reader_of;

PngCheck prefix_check(ByteView png, std::uint64_t end) { return check_png_prefix(reader_of(png), end); }

void expect_same(const PngCheck& got, const PngCheck& want, const std::string& where) {
  EXPECT_EQ(got.verdict, want.verdict) << where << ": " << got.message << " / " << want.message;
  EXPECT_EQ(got.message, want.message) << where;
  EXPECT_EQ(got.crc_checked_end, want.crc_checked_end) << where;
  EXPECT_EQ(got.blocks_checked, want.blocks_checked) << where;
  EXPECT_EQ(got.image_ended, want.image_ended) << where;
}

// `png` with the data of its block `index` replaced by `data`, its length
// and CRC-32 written to match: a fault only the decoder can see.
Bytes with_block_data(ByteView png, std::size_t index, ByteView data) {
  const PngBlockPlace place = png_blocks(png)[index];
  Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(place.offset));
  const auto put32 = [&out](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), place.type.begin(), place.type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + type_at, static_cast<uInt>(4 + data.size()))));
  out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(place.offset + 12 + place.length), png.end());
  return out;
}

Bytes block_data(ByteView png, std::size_t index) {
  const PngBlockPlace place = png_blocks(png)[index];
  const auto begin = png.begin() + static_cast<std::ptrdiff_t>(place.offset + 8);
  return Bytes(begin, begin + place.length);
}

std::size_t index_of(ByteView png, const std::string& type, std::size_t nth = 0) {
  const auto blocks = png_blocks(png);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (blocks[i].type == type && nth-- == 0) return i;
  ADD_FAILURE() << "no block " << type;
  return 0;
}

Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x10;
  return bytes;
}

Bytes appended(Bytes bytes, std::initializer_list<std::uint8_t> more) {
  bytes.insert(bytes.end(), more);
  return bytes;
}

const PngFixture rgb_fixture{.width = 24, .height = 16, .seed = 7, .idat_size = 300,
                             .extra_blocks = {PngExtraBlock{"tEXt", 40, 0}, PngExtraBlock{"zzZz", 20, 1},
                                              PngExtraBlock{"iTXt", 30, 99}},
                             .bytes_after_end = 20};
const Bytes rgb = make_png(rgb_fixture);
const Bytes grey = make_png(PngFixture{.width = 20, .height = 9, .seed = 8, .idat_size = 0, .colour = PngColour::grey});

// The grey image with the filter byte of its fifth row unknown, deflated anew.
Bytes grey_with_filter_five() {
  const std::size_t idat = index_of(grey, "IDAT");
  const Bytes deflated = block_data(grey, idat);
  Bytes raw(9 * 21);
  uLongf raw_size = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &raw_size, deflated.data(), static_cast<uLong>(deflated.size())), Z_OK);
  raw[4 * 21] = 5;
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(size);
  return with_block_data(grey, idat, out);
}

// An IHDR with its height changed, its CRC written to match.
Bytes with_height(ByteView png, std::uint8_t low_byte) {
  Bytes header = block_data(png, 0);
  header[7] = low_byte;
  return with_block_data(png, 0, header);
}

struct PieceCase {
  const char* name;
  Bytes png;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

std::vector<PieceCase> piece_cases() {
  const std::size_t second_idat = index_of(rgb, "IDAT", 1);
  const std::size_t last_idat = index_of(rgb, "IEND") - 2;  // an iTXt block stands between
  const Bytes middle = block_data(rgb, second_idat);
  const Bytes last = block_data(rgb, last_idat);
  const PngBlockPlace text = png_blocks(rgb)[index_of(rgb, "tEXt")];
  const PngBlockPlace idat_place = png_blocks(rgb)[second_idat];
  return {
      {"rgb_with_text_and_trailing_bytes", rgb},
      {"palette_interlaced",
       make_png(PngFixture{.width = 13, .height = 11, .seed = 9, .idat_size = 64, .colour = PngColour::palette,
                           .interlaced = true})},
      {"grey_one_block", grey},
      {"grey16", make_png(PngFixture{.width = 10, .height = 6, .seed = 10, .idat_size = 50, .colour = PngColour::grey,
                                     .bit_depth = 16})},
      {"image_data_crc", flipped(rgb, idat_place.offset + 12 + idat_place.length - 2)},
      {"text_data", flipped(rgb, text.offset + 8 + text.length / 2)},
      {"length_field", flipped(rgb, idat_place.offset + 1)},
      {"deflate_at_its_start", with_block_data(rgb, index_of(rgb, "IDAT"), flipped(block_data(rgb, index_of(rgb, "IDAT")), 3))},
      {"deflate_in_the_middle", with_block_data(rgb, second_idat, flipped(middle, middle.size() / 2))},
      {"adler_32", with_block_data(rgb, last_idat, flipped(last, last.size() - 1))},
      {"bytes_after_the_stream", with_block_data(rgb, last_idat, appended(last, {1, 2, 3}))},
      {"a_row_too_few", with_height(grey, 10)},
      {"a_row_too_many", with_height(grey, 8)},
      {"unknown_filter", grey_with_filter_five()},
      {"huge_length", appended(Bytes(rgb.begin(), rgb.begin() + 33), {0xFF, 0xFF, 0xFF, 0xFE, 'I', 'D', 'A', 'T', 1, 2})},
  };
}

class PngProofInPieces : public ::testing::TestWithParam<PieceCase> {};

// One byte at a time, every prefix: the state says what the check of that
// prefix says, message and CRC-checked end included.
TEST_P(PngProofInPieces, ByteByByteMatchesEveryPrefix) {
  const Bytes& png = GetParam().png;
  PngProofState state;
  for (std::size_t end = 1; end <= png.size(); ++end) {
    state.read(ByteView(png).subspan(end - 1, 1));
    expect_same(state.result(), prefix_check(png, end), "prefix " + std::to_string(end));
    if (::testing::Test::HasFailure()) return;
  }
}

// Two pieces cut at every byte, and a copy made at the cut fed the same
// second piece: all three say what the whole file says.
TEST_P(PngProofInPieces, CutAtEveryByteAndCopiedThereMatchesTheWhole) {
  const Bytes& png = GetParam().png;
  const PngCheck whole = prefix_check(png, png.size());
  for (std::size_t cut = 0; cut <= png.size(); ++cut) {
    PngProofState state;
    const bool first_clean = state.read(ByteView(png).first(cut));
    PngProofState copy = state;
    const bool state_clean = state.read(ByteView(png).subspan(cut));
    const bool copy_clean = copy.read(ByteView(png).subspan(cut));
    expect_same(state.result(), whole, "cut at " + std::to_string(cut));
    expect_same(copy.result(), whole, "copy at " + std::to_string(cut));
    EXPECT_EQ(state_clean, whole.verdict == PngCheck::Verdict::clean);
    EXPECT_EQ(copy_clean, state_clean);
    if (!first_clean) {
      EXPECT_FALSE(state_clean);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PngProofInPieces, ::testing::ValuesIn(piece_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A file large enough for many pieces, its image data in blocks smaller
// than a piece: every piece holds the end of some block.
const PngFixture large_fixture{.width = 300, .height = 200, .seed = 11, .idat_size = 2000,
                               .extra_blocks = {PngExtraBlock{"tEXt", 5000, 14}}};
constexpr std::size_t piece = 8192;

// Every 512th byte of `bytes` wrong, as a wrong key byte makes them.
Bytes with_wrong_key_byte(ByteView bytes, std::size_t position) {
  Bytes out(bytes.begin(), bytes.end());
  for (std::size_t at = position; at < out.size(); at += 512) out[at] ^= 0x04;
  return out;
}

// The driver's way: each piece tried first wrong on a copy, then right on
// another copy that replaces the state; the original never moves until then.
TEST(PngProofState, ACopyTriedOnAWrongPieceLeavesTheOriginalAsItWas) {
  const Bytes png = make_png(large_fixture);
  ASSERT_GT(png.size(), 10 * piece);
  PngProofState state;
  PngProofState candidate;
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < png.size(); at += piece) {
    const ByteView good = ByteView(png).subspan(at, std::min(piece, png.size() - at));
    const PngCheck before = state.result();
    const std::uint64_t offset = state.offset();
    candidate = state;
    const Bytes bad = with_wrong_key_byte(good, 100 + at / piece);
    if (!candidate.read(bad)) {
      ++rejected;
      EXPECT_TRUE(candidate.damaged());
      EXPECT_FALSE(candidate.message().empty());
    }
    expect_same(state.result(), before, "after a wrong piece at " + std::to_string(at));
    EXPECT_EQ(state.offset(), offset);
    candidate = state;
    ASSERT_TRUE(candidate.read(good)) << "piece at " << at << ": " << candidate.message();
    state = std::move(candidate);
  }
  // Only the last piece may end before a block does.
  EXPECT_GE(rejected, png.size() / piece - 1);
  expect_same(state.result(), prefix_check(png, png.size()), "at the end");
  EXPECT_TRUE(state.image_ended());
  EXPECT_EQ(state.offset(), png.size());
}

// Copies are independent both ways: a copy's later damage leaves the
// original, the original's later damage leaves the copy.
TEST(PngProofState, CopiesGoOnIndependently) {
  const Bytes png = make_png(large_fixture);
  const std::size_t cut = png.size() / 3;  // inside the image data
  PngProofState original;
  ASSERT_TRUE(original.read(ByteView(png).first(cut)));
  PngProofState copy(original);
  PngProofState to_move(original);
  PngProofState moved_copy(std::move(to_move));
  const Bytes rest_wrong = with_wrong_key_byte(ByteView(png).subspan(cut), 7);
  EXPECT_FALSE(original.read(rest_wrong));
  EXPECT_TRUE(copy.read(ByteView(png).subspan(cut))) << copy.message();
  EXPECT_TRUE(copy.image_ended());
  EXPECT_FALSE(moved_copy.read(rest_wrong));
  EXPECT_EQ(moved_copy.message(), original.message());
}

struct LaterFault {
  const char* name;
  /// Where the wrong byte goes, from the blocks of the file.
  std::uint64_t (*where)(const std::vector<PngBlockPlace>&);
  bool crc_rewritten = false;  ///< the block's CRC made to match: only the decoder can see it
};
void PrintTo(const LaterFault& c, std::ostream* os) { *os << c.name; }

class PngProofStateLaterFault : public ::testing::TestWithParam<LaterFault> {};

// Fed in pieces, the state is clean up to the piece with the wrong byte and
// damaged by the end of that byte's block as stated (by the end of the
// image data at worst, where only the decoder can see it), having seen
// nothing wrong before the byte itself.
TEST_P(PngProofStateLaterFault, IsCaughtByTheStateThatReadTheEarlierPieces) {
  const Bytes good = make_png(large_fixture);
  const auto blocks = png_blocks(good);
  const std::uint64_t at = GetParam().where(blocks);
  ASSERT_GT(at, 3 * piece);
  Bytes png = good;
  png[at] ^= 0x01;
  if (GetParam().crc_rewritten) {
    const auto block = std::find_if(blocks.begin(), blocks.end(),
                                    [at](const PngBlockPlace& b) { return at < b.offset + 8 + b.length; });
    const auto index = static_cast<std::size_t>(block - blocks.begin());
    png = with_block_data(png, index, block_data(png, index));
  }
  // The block as the wrong file states it: a wrong length moves its end.
  std::uint64_t block_end = png.size();
  for (const PngBlockPlace& b : png_blocks(png))
    if (b.offset <= at && at < b.offset + 12 + b.length) block_end = b.offset + 12 + b.length;

  PngProofState state;
  std::size_t from = 0;
  for (; from + piece <= at; from += piece) ASSERT_TRUE(state.read(ByteView(png).subspan(from, piece))) << state.message();
  for (; from < png.size() && !state.damaged(); from += piece)
    state.read(ByteView(png).subspan(from, std::min(piece, png.size() - from)));
  ASSERT_TRUE(state.damaged());
  EXPECT_GT(state.offset(), at);
  if (!GetParam().crc_rewritten) {
    EXPECT_LE(state.offset(), block_end);
    EXPECT_LE(state.crc_checked_end(), at);
  }
  expect_same(state.result(), prefix_check(png, png.size()), "whole");
}

const PngBlockPlace& nth_block(const std::vector<PngBlockPlace>& blocks, const std::string& type, std::size_t nth) {
  for (const PngBlockPlace& b : blocks)
    if (b.type == type && nth-- == 0) return b;
  throw std::out_of_range(type);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngProofStateLaterFault,
    ::testing::Values(
        LaterFault{"image_data", [](const auto& b) { return nth_block(b, "IDAT", 12).offset + 900; }},
        LaterFault{"deflate_data", [](const auto& b) { return nth_block(b, "IDAT", 12).offset + 900; }, true},
        LaterFault{"text_data", [](const auto& b) { return nth_block(b, "tEXt", 0).offset + 4000; }},
        LaterFault{"crc_field", [](const auto& b) { const auto& x = nth_block(b, "IDAT", 20); return x.offset + 8 + x.length + 2; }},
        LaterFault{"length_field", [](const auto& b) { return nth_block(b, "IDAT", 20).offset + 3; }},
        LaterFault{"type_field", [](const auto& b) { return nth_block(b, "IDAT", 25).offset + 5; }},
        LaterFault{"end_block", [](const auto& b) { return nth_block(b, "IEND", 0).offset + 9; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngProofState, ReadsNothingOnceDamaged) {
  PngProofState state;
  const Bytes png = flipped(rgb, 20);  // in the header block
  EXPECT_FALSE(state.read(png));
  const PngCheck damaged = state.result();
  const std::uint64_t offset = state.offset();
  EXPECT_FALSE(state.read(rgb));
  expect_same(state.result(), damaged, "after more bytes");
  EXPECT_EQ(state.offset(), offset);
}

// Bytes past the end block are counted, so the next piece still starts at
// offset(), and never checked.
TEST(PngProofState, CountsButDoesNotCheckBytesAfterTheEndBlock) {
  const Bytes junk(5000, 0xEE);
  PngProofState state;
  EXPECT_TRUE(state.read(rgb));
  EXPECT_TRUE(state.read(junk));
  EXPECT_TRUE(state.image_ended());
  EXPECT_EQ(state.offset(), rgb.size() + junk.size());
  EXPECT_EQ(state.crc_checked_end(), rgb.size() - rgb_fixture.bytes_after_end);
}

}  // namespace
