// The proof of a PNG's cleartext: every block's CRC-32, the image data
// inflated into the rows its header lays out, whatever the file throws at it.

#include "png_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "png_fixture.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::detail::check_png_prefix;
using dadadev::detail::PngCheck;
using testing_support::make_png;
using testing_support::png_blocks;
using testing_support::PngBlockPlace;
using testing_support::PngColour;
using testing_support::PngExtraBlock;
using testing_support::PngFixture;
using testing_support::reader_of;

constexpr std::uint64_t whole = std::numeric_limits<std::uint64_t>::max();

PngCheck check(ByteView png, std::uint64_t prefix_end = whole) { return check_png_prefix(reader_of(png), prefix_end); }

void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes block(const std::string& type, ByteView data) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(4 + data.size()))));
  return out;
}

Bytes header(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8, std::uint8_t colour = 0,
             std::uint8_t interlace = 0, std::uint8_t compression = 0) {
  Bytes data;
  put32(data, width);
  put32(data, height);
  data.insert(data.end(), {depth, colour, compression, 0, interlace});
  return block("IHDR", data);
}

// A grey 8-bit image of `rows` rows of `width` bytes, each row filter `filter`.
Bytes zlib_rows(std::uint32_t width, std::uint32_t rows, std::uint8_t filter = 0) {
  Bytes raw;
  for (std::uint32_t y = 0; y < rows; ++y) {
    raw.push_back(filter);
    for (std::uint32_t x = 0; x < width; ++x) raw.push_back(static_cast<std::uint8_t>(x * 7 + y * 13));
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

Bytes png_of(std::initializer_list<Bytes> blocks) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes end_block() { return block("IEND", {}); }

std::size_t idat_count(ByteView png) {
  const auto blocks = png_blocks(png);
  return static_cast<std::size_t>(std::count_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.type == "IDAT"; }));
}

struct CleanCase {
  const char* name;
  PngFixture fixture;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class PngProofOfAGoodFile : public ::testing::TestWithParam<CleanCase> {};

TEST_P(PngProofOfAGoodFile, IsClean) {
  const PngFixture& fixture = GetParam().fixture;
  const Bytes png = make_png(fixture);
  const PngCheck result = check(png);
  EXPECT_EQ(result.verdict, PngCheck::Verdict::clean) << result.message;
  EXPECT_TRUE(result.image_ended);
  EXPECT_EQ(result.blocks_checked, idat_count(png));
  EXPECT_EQ(result.crc_checked_end, png.size() - fixture.bytes_after_end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngProofOfAGoodFile,
    ::testing::Values(
        CleanCase{"rgb", PngFixture{.width = 200, .height = 150}},
        CleanCase{"grey_one_block", PngFixture{.width = 200, .height = 150, .idat_size = 0, .colour = PngColour::grey}},
        CleanCase{"palette", PngFixture{.width = 200, .height = 150, .colour = PngColour::palette}},
        CleanCase{"grey_alpha_16", PngFixture{.width = 130, .height = 70, .colour = PngColour::grey_alpha, .bit_depth = 16}},
        CleanCase{"rgba_interlaced", PngFixture{.width = 203, .height = 97, .colour = PngColour::rgba, .interlaced = true}},
        CleanCase{"tiny_interlaced", PngFixture{.width = 3, .height = 2, .interlaced = true}},
        CleanCase{"blocks_of_one_byte", PngFixture{.width = 20, .height = 20, .idat_size = 1}},
        CleanCase{"text_everywhere",
                  PngFixture{.width = 200, .height = 150, .idat_size = 4096,
                             .extra_blocks = {PngExtraBlock{"tEXt", 900, 0}, PngExtraBlock{"iTXt", 50, 3},
                                              PngExtraBlock{"zzZz", 70, 1000}}}},
        CleanCase{"bytes_after_end", PngFixture{.width = 200, .height = 150, .bytes_after_end = 3000}}),
    [](const auto& info) { return std::string(info.param.name); });

// A prefix that ends anywhere (the signature, a header, the data, a CRC) is
// clean as far as it goes, and the CRC-checked bytes stop at the last block
// wholly inside it.
TEST(PngProof, APrefixEndingAnywhereIsClean) {
  const Bytes png = make_png(PngFixture{.width = 200, .height = 150, .seed = 2, .idat_size = 2048});
  const auto blocks = png_blocks(png);
  std::vector<std::uint64_t> ends = {0, 5, 8, 9};
  for (const PngBlockPlace& b : blocks)
    for (std::uint64_t d : {std::uint64_t{3}, std::uint64_t{8}, std::uint64_t{9}, b.length + std::uint64_t{10}, b.length + std::uint64_t{12}})
      ends.push_back(b.offset + d);
  for (std::uint64_t end : ends) {
    if (end >= png.size()) continue;
    const PngCheck result = check(png, end);
    EXPECT_EQ(result.verdict, PngCheck::Verdict::clean) << "prefix " << end << ": " << result.message;
    EXPECT_FALSE(result.image_ended);
    std::uint64_t checked = end >= 8 ? 8 : 0;
    for (const PngBlockPlace& b : blocks)
      if (b.offset + 12 + b.length <= end) checked = b.offset + 12 + b.length;
    EXPECT_EQ(result.crc_checked_end, checked) << "prefix " << end;
  }
}

TEST(PngProof, AFileCutShortIsCleanSoFar) {
  const Bytes png = make_png(PngFixture{.width = 200, .height = 150, .seed = 3});
  const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  const PngCheck result = check(cut);
  EXPECT_EQ(result.verdict, PngCheck::Verdict::clean) << result.message;
  EXPECT_FALSE(result.image_ended);
}

// Reads go in bounded pieces and never past the prefix, whatever the
// lengths the file states.
TEST(PngProof, ReadsInBoundedPiecesWithinThePrefix) {
  const Bytes png = make_png(PngFixture{.width = 500, .height = 400, .seed = 4, .idat_size = 0});
  ASSERT_GT(png.size(), 300000u);
  const std::uint64_t prefix = png.size() - 1000;
  std::size_t largest = 0;
  std::uint64_t furthest = 0;
  const auto inner = reader_of(png);
  const PngCheck result = check_png_prefix(
      [&](std::uint64_t offset, std::span<std::uint8_t> into) {
        largest = std::max(largest, into.size());
        furthest = std::max<std::uint64_t>(furthest, offset + into.size());
        return inner(offset, into);
      },
      prefix);
  EXPECT_EQ(result.verdict, PngCheck::Verdict::clean) << result.message;
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_EQ(furthest, prefix);
}

TEST(PngProof, AReadFailureIsNotAVerdict) {
  const auto failing = [](std::uint64_t, std::span<std::uint8_t>) -> std::size_t {
    throw std::system_error(std::make_error_code(std::errc::io_error), "reading");
  };
  EXPECT_THROW((void)check_png_prefix(failing, 1000), std::system_error);
}

struct DamagedCase {
  const char* name;
  Bytes png;
  const char* message;  // a part of it
};
void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class PngProofOfABadFile : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(PngProofOfABadFile, IsDamaged) {
  const PngCheck result = check(GetParam().png);
  EXPECT_EQ(result.verdict, PngCheck::Verdict::damaged);
  EXPECT_NE(result.message.find(GetParam().message), std::string::npos) << result.message;
  EXPECT_FALSE(result.image_ended);
}

Bytes with(Bytes png, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), png.begin() + static_cast<std::ptrdiff_t>(at));
  return png;
}
Bytes concat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes rows = zlib_rows(40, 30);
const Bytes good = png_of({header(40, 30), block("IDAT", rows), end_block()});
const Bytes raw_ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

INSTANTIATE_TEST_SUITE_P(
    Cases, PngProofOfABadFile,
    ::testing::Values(
        DamagedCase{"signature", with(good, 4, {'\n'}), "signature"},
        DamagedCase{"length_past_2_31", png_of({header(40, 30), Bytes{0x80, 0, 0, 0, 'I', 'D', 'A', 'T'}}), "2^31"},
        DamagedCase{"huge_length_at_the_end", png_of({header(40, 30), Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T'}}),
                    "2^31"},
        DamagedCase{"type_with_a_digit", png_of({header(40, 30), block("ID4T", rows), end_block()}), "four letters"},
        DamagedCase{"no_header_first", png_of({block("IDAT", rows), end_block()}), "header block"},
        DamagedCase{"two_headers", png_of({header(40, 30), header(40, 30), block("IDAT", rows), end_block()}), "header block"},
        DamagedCase{"width_zero", png_of({header(0, 30), block("IDAT", rows), end_block()}), "width"},
        DamagedCase{"height_past_2_31", png_of({header(40, 0x80000000u), block("IDAT", rows), end_block()}), "width"},
        DamagedCase{"colour_five", png_of({header(40, 30, 8, 5), block("IDAT", rows), end_block()}), "colour"},
        DamagedCase{"rgb_of_four_bits", png_of({header(40, 30, 4, 2), block("IDAT", rows), end_block()}), "colour"},
        DamagedCase{"interlace_two", png_of({header(40, 30, 8, 0, 2), block("IDAT", rows), end_block()}), "interlace"},
        DamagedCase{"compression_one", png_of({header(40, 30, 8, 0, 0, 1), block("IDAT", rows), end_block()}), "compression"},
        DamagedCase{"header_crc", with(good, 29, {0}), "CRC"},
        DamagedCase{"image_data_crc", with(good, good.size() - 13, {0}), "CRC"},
        DamagedCase{"end_block_with_data", png_of({header(40, 30), block("IDAT", rows), block("IEND", raw_ten)}), "end block"},
        DamagedCase{"no_image_data", png_of({header(40, 30), end_block()}), "end block comes before"},
        DamagedCase{"end_before_the_stream_ends",
                    png_of({header(40, 30), block("IDAT", ByteView(rows).first(rows.size() - 5)), end_block()}),
                    "end block comes before"},
        DamagedCase{"image_data_after_the_stream",
                    png_of({header(40, 30), block("IDAT", rows), block("IDAT", raw_ten), end_block()}), "after the end"},
        DamagedCase{"bytes_after_the_stream_in_its_block",
                    png_of({header(40, 30), block("IDAT", concat(rows, raw_ten)), end_block()}), "after the end"},
        DamagedCase{"a_row_too_few", png_of({header(40, 31), block("IDAT", rows), end_block()}), "before the image is full"},
        DamagedCase{"a_row_too_many", png_of({header(40, 29), block("IDAT", rows), end_block()}), "more image data"},
        DamagedCase{"rows_too_wide", png_of({header(39, 30), block("IDAT", rows), end_block()}), "filter"},
        DamagedCase{"unknown_filter", png_of({header(40, 30), block("IDAT", zlib_rows(40, 30, 5)), end_block()}), "filter"},
        DamagedCase{"zlib_header", png_of({header(40, 30), block("IDAT", with(rows, 0, {0x79})), end_block()}), "inflate"},
        DamagedCase{"preset_dictionary", png_of({header(40, 30), block("IDAT", with(rows, 0, {0x78, 0xBB})), end_block()}),
                    "dictionary"},
        DamagedCase{"adler_32", png_of({header(40, 30), block("IDAT", with(rows, rows.size() - 1, {0})), end_block()}),
                    "inflate"},
        DamagedCase{"palette_missing", png_of({header(40, 30, 8, 3), block("IDAT", rows), end_block()}), "palette"}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong key byte at cycle position p puts a wrong byte every 512 bytes
// from the chunk's start. Over a stretch of blocks wholly inside the
// prefix, every position is caught, whichever bit is wrong.
TEST(PngProof, CatchesAWrongKeyByteAtEveryPosition) {
  const Bytes png = make_png(PngFixture{.width = 150, .height = 100, .seed = 5, .idat_size = 8192});
  const std::uint64_t chunk_begin = 10000;
  ASSERT_GT(png.size(), chunk_begin + 20000);
  for (std::uint64_t position = 0; position < 512; ++position) {
    Bytes wrong = png;
    for (std::uint64_t at = chunk_begin + position; at < wrong.size(); at += 512)
      wrong[at] ^= static_cast<std::uint8_t>(1u << (position % 8));
    const PngCheck result = check(wrong);
    ASSERT_EQ(result.verdict, PngCheck::Verdict::damaged) << "position " << position;
  }
}

// What follows the end block is not picture data: a wrong byte there is
// not the proof's to see, and the CRC-checked bytes end before it.
TEST(PngProof, BytesAfterTheEndBlockAreNotChecked) {
  Bytes png = make_png(PngFixture{.width = 50, .height = 50, .seed = 6, .bytes_after_end = 2000});
  const std::uint64_t image_end = png.size() - 2000;
  png[image_end + 100] ^= 0xFF;
  const PngCheck result = check(png);
  EXPECT_EQ(result.verdict, PngCheck::Verdict::clean) << result.message;
  EXPECT_EQ(result.crc_checked_end, image_end);
}

}  // namespace
