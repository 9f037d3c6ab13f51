#include "jpeg_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "jpeg_fixture.hpp"
#include "krel_model.hpp"

namespace {

using dadadev::Bytes;
using dadadev::detail::ByteRange;
using dadadev::detail::JpegLayout;
using Where = JpegLayout::Where;

// A JPEG written marker by marker, remembering where its picture data went.
class JpegWriter {
 public:
  JpegWriter& marker(std::uint8_t code) {
    bytes.push_back(0xFF);
    bytes.push_back(code);
    return *this;
  }
  JpegWriter& segment(std::uint8_t code, const std::vector<std::uint8_t>& body) {
    marker(code);
    const std::size_t length = body.size() + 2;
    bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    bytes.push_back(static_cast<std::uint8_t>(length));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  JpegWriter& raw(const std::vector<std::uint8_t>& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  JpegWriter& picture(const std::vector<std::uint8_t>& data) {
    if (!expected.empty() && expected.back().end == bytes.size())
      expected.back().end += data.size();
    else
      expected.push_back({bytes.size(), bytes.size() + data.size()});
    return raw(data);
  }
  // The tables and frame of a one-component 16x16 picture.
  JpegWriter& head(std::uint8_t frame = 0xC0) {
    marker(0xD8);
    segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    std::vector<std::uint8_t> dqt(65, 1);
    dqt[0] = 0x00;
    segment(0xDB, dqt);
    segment(frame, {8, 0, 16, 0, 16, 1, 1, 0x11, 0});
    return dht();
  }
  JpegWriter& dht() {
    std::vector<std::uint8_t> table(17, 0);
    table[1] = 2;  // two codes of length 1
    table.push_back(0x00);
    table.push_back(0x01);
    return segment(0xC4, table);
  }
  JpegWriter& sos(std::uint8_t start = 0, std::uint8_t end = 63, std::uint8_t approximation = 0) {
    return segment(0xDA, {1, 1, 0x00, start, end, approximation});
  }

  Bytes bytes;
  std::vector<ByteRange> expected;
};

struct Followed {
  JpegLayout layout;
  std::vector<ByteRange> picture;
};

[[nodiscard]] Followed follow(const Bytes& file, const std::vector<std::size_t>& cuts) {
  Followed followed;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    followed.layout.read(std::span(file).subspan(from, cut - from), &followed.picture);
    from = cut;
  }
  followed.layout.read(std::span(file).subspan(from), &followed.picture);
  return followed;
}

// Sequential, with a restart interval, stuffing, restart markers, fill
// bytes, an APP segment that holds marker-like bytes, and a trailer.
[[nodiscard]] JpegWriter sequential_with_restarts() {
  JpegWriter jpeg;
  jpeg.marker(0xD8).segment(0xE1, {0xFF, 0xD8, 0xFF, 0xDA, 0xFF, 0xD9, 0x00});
  jpeg.segment(0xDD, {0, 4});
  std::vector<std::uint8_t> dqt(65, 1);
  dqt[0] = 0x00;
  jpeg.segment(0xDB, dqt).segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}).dht().sos();
  jpeg.picture({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xFF, 0x00, 0x78, 0xFF, 0xD7, 0x9A});
  jpeg.raw({0xFF, 0xFF}).marker(0xD9);
  jpeg.raw({0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x11, 0x22});  // a second image appended: not picture data
  return jpeg;
}

TEST(JpegLayoutTest, NamesThePictureDataOfASequentialFileAndNothingAfterItsEnd) {
  const JpegWriter jpeg = sequential_with_restarts();
  const Followed followed = follow(jpeg.bytes, {});
  EXPECT_EQ(followed.layout.where(), Where::ended) << followed.layout.problem();
  EXPECT_EQ(followed.picture, jpeg.expected);
  EXPECT_TRUE(followed.layout.restart_markers());
  EXPECT_FALSE(followed.layout.progressive());
  EXPECT_EQ(followed.layout.offset(), jpeg.bytes.size());
}

TEST(JpegLayoutTest, GivesTheSameRangesWhereverThePiecesAreCut) {
  const JpegWriter jpeg = sequential_with_restarts();
  for (std::size_t cut = 0; cut <= jpeg.bytes.size(); ++cut) {
    const Followed followed = follow(jpeg.bytes, {cut});
    EXPECT_EQ(followed.layout.where(), Where::ended) << "cut at " << cut;
    EXPECT_EQ(followed.picture, jpeg.expected) << "cut at " << cut;
  }
  std::vector<std::size_t> every_byte(jpeg.bytes.size());
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
  EXPECT_EQ(follow(jpeg.bytes, every_byte).picture, jpeg.expected);
}

TEST(JpegLayoutTest, HoldsBackA0xFFAtTheEndOfAPieceUntilItsMeaningIsKnown) {
  JpegWriter jpeg;
  jpeg.head().sos().picture({0x11, 0x22, 0xFF, 0x00, 0x33});
  jpeg.raw({0xFF}).marker(0xD9);
  const std::size_t last_ff = jpeg.bytes.size() - 2;  // the marker's own 0xFF
  JpegLayout layout;
  std::vector<ByteRange> picture;
  layout.read(std::span(jpeg.bytes).first(last_ff + 1), &picture);
  EXPECT_EQ(layout.where(), Where::picture_data);
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(picture.back().end, last_ff - 1) << "the fill byte and the marker's 0xFF are not picture data yet";
  layout.read(std::span(jpeg.bytes).subspan(last_ff + 1), &picture);
  EXPECT_EQ(picture, jpeg.expected);
  EXPECT_EQ(layout.where(), Where::ended);
}

TEST(JpegLayoutTest, FollowsTheScansOfAProgressiveFileAndTablesBetweenThem) {
  JpegWriter jpeg;
  jpeg.head(0xC2).sos(0, 0, 0x01).picture({0x01, 0xFF, 0x00, 0x02});
  jpeg.dht().segment(0xDD, {0, 1}).sos(1, 5, 0x00).picture({0x03, 0xFF, 0xD1, 0x04});
  jpeg.segment(0xFE, {'h', 'i'}).sos(6, 63, 0x00).picture({0x05});
  jpeg.marker(0xD9);

  JpegLayout layout;
  std::vector<ByteRange> picture;
  const std::size_t first_scan_end = jpeg.expected[0].end;
  layout.read(std::span(jpeg.bytes).first(first_scan_end), &picture);
  EXPECT_TRUE(layout.progressive());
  EXPECT_FALSE(layout.restart_markers());
  layout.read(std::span(jpeg.bytes).subspan(first_scan_end, jpeg.expected[1].begin - first_scan_end), &picture);
  EXPECT_TRUE(layout.restart_markers()) << "a restart interval set between scans applies to the next";
  layout.read(std::span(jpeg.bytes).subspan(jpeg.expected[1].begin), &picture);
  EXPECT_EQ(layout.where(), Where::ended) << layout.problem();
  EXPECT_EQ(picture, jpeg.expected);
}

TEST(JpegLayoutTest, ACopyGoesOnFromWhereTheOriginalWas) {
  const JpegWriter jpeg = sequential_with_restarts();
  const std::size_t middle = jpeg.expected[0].begin + 2;
  JpegLayout original;
  std::vector<ByteRange> picture;
  original.read(std::span(jpeg.bytes).first(middle), &picture);
  JpegLayout copy = original;
  std::vector<ByteRange> copied = picture;
  copy.read(std::span(jpeg.bytes).subspan(middle), &copied);
  EXPECT_EQ(copied, jpeg.expected);
  EXPECT_EQ(original.where(), Where::picture_data);
  EXPECT_EQ(original.offset(), middle);
}

TEST(JpegLayoutTest, AFileCutShortStaysWhereItWas) {
  JpegWriter jpeg;
  jpeg.head().sos().picture({0x01, 0x02});
  Followed followed = follow(jpeg.bytes, {});
  EXPECT_EQ(followed.layout.where(), Where::picture_data);
  EXPECT_EQ(followed.picture, jpeg.expected);

  JpegWriter huge;  // a segment that claims more than the file holds
  huge.marker(0xD8).raw({0xFF, 0xE1, 0xFF, 0xFF, 0xFF, 0xD9});
  followed = follow(huge.bytes, {});
  EXPECT_EQ(followed.layout.where(), Where::header);
  EXPECT_TRUE(followed.picture.empty());
}

struct BrokenCase {
  const char* name;
  Bytes file;
  const char* problem;  // a part of the text
};

[[nodiscard]] Bytes bytes(std::initializer_list<std::uint8_t> list) { return Bytes(list.begin(), list.end()); }

[[nodiscard]] std::vector<BrokenCase> broken_cases() {
  std::vector<BrokenCase> cases;
  auto add = [&](const char* name, JpegWriter jpeg, const char* problem) {
    cases.push_back({name, std::move(jpeg.bytes), problem});
  };
  cases.push_back({"no_start_of_image", bytes({0x89, 'P', 'N', 'G'}), "not a JPEG"});
  cases.push_back({"start_of_image_late", bytes({0xFF, 0xE0, 0xFF, 0xD8}), "not a JPEG"});
  add("segment_length_below_2", JpegWriter().marker(0xD8).raw({0xFF, 0xE0, 0x00, 0x01}), "length below 2");
  add("scan_before_frame", JpegWriter().marker(0xD8).dht().sos(), "before the frame");
  add("bytes_between_segments", JpegWriter().marker(0xD8).raw({0x00, 0xFF, 0xE0, 0x00, 0x02}), "marker should begin");
  add("stuffing_between_segments", JpegWriter().marker(0xD8).raw({0xFF, 0x00}), "stuffing outside a scan");
  add("unknown_marker", JpegWriter().marker(0xD8).marker(0xF3), "unknown marker");
  add("arithmetic_frame", JpegWriter().head(0xC9), "arithmetic");
  add("lossless_frame", JpegWriter().head(0xC3), "lossless");
  add("second_start_of_image", JpegWriter().head().marker(0xD8), "second start-of-image");
  add("end_before_any_scan", JpegWriter().head().marker(0xD9), "before any scan");
  add("second_frame", JpegWriter().head().segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}), "second frame");
  add("twelve_bit_frame", JpegWriter().marker(0xD8).segment(0xC1, {12, 0, 16, 0, 16, 1, 1, 0x11, 0}), "precision");
  add("frame_of_no_height", JpegWriter().marker(0xD8).segment(0xC0, {8, 0, 0, 0, 16, 1, 1, 0x11, 0}), "no height");
  add("frame_length_mismatch", JpegWriter().marker(0xD8).segment(0xC0, {8, 0, 16, 0, 16, 2, 1, 0x11, 0}),
      "does not match");
  add("frame_too_long", JpegWriter().marker(0xD8).segment(0xC0, std::vector<std::uint8_t>(200, 1)), "components");
  add("sampling_factor_zero", JpegWriter().marker(0xD8).segment(0xC0, {8, 0, 16, 0, 16, 1, 1, 0x01, 0}),
      "sampling");
  add("scan_of_unknown_component", JpegWriter().head().segment(0xDA, {1, 7, 0x00, 0, 63, 0}), "not in the frame");
  add("scan_length_mismatch", JpegWriter().head().segment(0xDA, {2, 1, 0x00, 0, 63, 0}), "does not match");
  add("sequential_scan_partial_spectrum", JpegWriter().head().sos(1, 63, 0), "whole spectrum");
  add("progressive_ac_scan_of_dc", JpegWriter().head(0xC2).sos(0, 5, 0), "spectral");
  add("restart_interval_of_wrong_length", JpegWriter().marker(0xD8).segment(0xDD, {0, 4, 0}), "4 bytes");
  {
    std::vector<std::uint8_t> table(17, 0);
    table[16] = 255;
    table[15] = 2;  // 257 codes
    table.resize(17 + 257, 0);
    add("huffman_table_of_257_codes", JpegWriter().marker(0xD8).segment(0xC4, table), "256 codes");
    std::vector<std::uint8_t> short_table(17, 0);
    short_table[1] = 5;
    short_table.push_back(0);  // 5 values promised, 1 given
    add("huffman_table_cut_short", JpegWriter().marker(0xD8).segment(0xC4, short_table), "cut short");
    add("huffman_table_bad_class", JpegWriter().marker(0xD8).segment(0xC4, {0x24}), "class or id");
    add("quantization_table_cut_short", JpegWriter().marker(0xD8).segment(0xDB, {0x00, 1, 2, 3}), "cut short");
    add("quantization_table_bad_id", JpegWriter().marker(0xD8).segment(0xDB, {0x04}), "precision or id");
  }
  return cases;
}

class JpegLayoutBrokenTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(JpegLayoutBrokenTest, SaysWhyAndNamesNoPictureDataAfter) {
  Bytes file = GetParam().file;
  const std::size_t size = file.size();
  file.insert(file.end(), {0x01, 0x02, 0xFF, 0x00, 0x03});  // whatever follows is never picture data
  for (std::size_t cut : {std::size_t{0}, size / 2, size}) {
    const Followed followed = follow(file, {cut});
    EXPECT_EQ(followed.layout.where(), Where::broken) << "cut at " << cut;
    EXPECT_NE(followed.layout.problem().find(GetParam().problem), std::string::npos) << followed.layout.problem();
    EXPECT_TRUE(followed.picture.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, JpegLayoutBrokenTest, ::testing::ValuesIn(broken_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A real encoder's files.
struct Encoded {
  const char* name;
  bool progressive;
  unsigned restart_interval;
};

// A scan header of 1 to 4 components ends at `offset`.
[[nodiscard]] bool follows_scan_header(const Bytes& file, std::uint64_t offset) {
  for (std::uint64_t length = 8; length <= 14; length += 2) {
    if (offset < length + 2) continue;
    const std::uint64_t at = offset - length - 2;
    if (file[at] == 0xFF && file[at + 1] == 0xDA && ((file[at + 2] << 8) | file[at + 3]) == static_cast<int>(length))
      return true;
  }
  return false;
}

class JpegLayoutEncodedTest : public ::testing::TestWithParam<Encoded> {};

TEST_P(JpegLayoutEncodedTest, NamesEveryScanOfAnEncodersFileAndNothingElse) {
  const Encoded& how = GetParam();
  krelgen::JpegFixture settings;
  settings.width = 96;
  settings.height = 64;
  settings.quality = 95;
  settings.exif_thumbnail = true;  // a whole JPEG inside the metadata
  settings.progressive = how.progressive;
  settings.restart_interval = how.restart_interval;
  Bytes file = krelgen::make_jpeg(settings);
  const std::size_t image_end = file.size();
  const Bytes trailer = krelgen::random_bytes(3, 4000);
  file.insert(file.end(), trailer.begin(), trailer.end());

  std::vector<std::size_t> cuts;
  for (std::size_t cut = 997; cut < file.size(); cut += 997) cuts.push_back(cut);
  const Followed followed = follow(file, cuts);
  ASSERT_EQ(followed.layout.where(), Where::ended) << followed.layout.problem();
  EXPECT_EQ(followed.layout.progressive(), how.progressive);
  ASSERT_FALSE(followed.picture.empty());
  EXPECT_EQ(followed.picture.back().end, image_end - 2) << "the end-of-image marker closes the last scan";

  std::size_t scans = 0;
  for (std::size_t i = 0; i + 1 < image_end; ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA) ++scans;
  // The thumbnail's own scan lies in its segment, not among the picture data.
  EXPECT_EQ(followed.picture.size(), scans - 1);
  std::size_t restarts = 0;
  for (const ByteRange& range : followed.picture) {
    ASSERT_LT(range.begin, range.end);
    EXPECT_TRUE(follows_scan_header(file, range.begin)) << "at " << range.begin;
    for (std::uint64_t i = range.begin; i < range.end; ++i) {
      if (file[i] != 0xFF) continue;
      ASSERT_LT(i + 1, range.end) << "a 0xFF at a range's end";
      const std::uint8_t next = file[i + 1];
      EXPECT_TRUE(next == 0x00 || (next >= 0xD0 && next <= 0xD7)) << "at " << i;
      restarts += next != 0x00;
    }
    EXPECT_EQ(file[range.end], 0xFF) << "a marker ends each range";
  }
  EXPECT_EQ(restarts > 0, how.restart_interval > 0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, JpegLayoutEncodedTest,
                         ::testing::Values(Encoded{"baseline", false, 0}, Encoded{"restarts", false, 2},
                                           Encoded{"progressive", true, 0}, Encoded{"progressive_restarts", true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
