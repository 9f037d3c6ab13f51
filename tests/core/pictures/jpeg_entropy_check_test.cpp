// The JPEG entropy check: an encoder's files of every layout are clean to
// their end whole and cut anywhere; wrong bytes in headers, tables, picture
// data and markers are damage; whatever libjpeg calls damaged it does too;
// a copy goes on on its own; frames it does not decode are said to be so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "jpeg_entropy_check.hpp"
#include "jpeg_fixture.hpp"
#include "jpeg_proof.hpp"
#include "test_helpers.hpp"

namespace {

using testing_support::reader_of;

using dadadev::Bytes;
using dadadev::detail::check_jpeg_prefix;
using dadadev::detail::JpegCheck;
using dadadev::detail::JpegEntropyCheck;
using dadadev::detail::PlainReader;
using krelgen::JpegFixture;
using Status = JpegEntropyCheck::Status;

// Feeds `bytes` in pieces of `piece` bytes and says the file ends there.
JpegEntropyCheck check(const Bytes& bytes, std::size_t piece = ~std::size_t{0}) {
  JpegEntropyCheck c;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!c.read(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)))) break;
  }
  (void)c.finish();
  return c;
}

std::string describe(const JpegEntropyCheck& c) {
  return std::to_string(static_cast<int>(c.status())) + " " + c.message() + " checked to " +
         std::to_string(c.checked_end());
}

struct Kind {
  const char* name;
  JpegFixture fixture;
};

// Small pictures of odd sizes (partial MCUs at the right and bottom).
const Kind kKinds[] = {
    {"baseline", {.width = 61, .height = 37, .seed = 1}},
    {"progressive", {.width = 61, .height = 37, .seed = 2, .progressive = true}},
    {"grayscale", {.width = 45, .height = 29, .seed = 3, .grayscale = true}},
    {"progressive_grayscale", {.width = 45, .height = 29, .seed = 4, .progressive = true, .grayscale = true}},
    {"full_chroma", {.width = 41, .height = 27, .seed = 5, .full_chroma = true}},
    {"restarts", {.width = 61, .height = 37, .seed = 6, .restart_interval = 3}},
    {"restart_rows", {.width = 61, .height = 37, .seed = 7, .restart_rows = 1}},
    {"progressive_restarts", {.width = 61, .height = 37, .seed = 8, .progressive = true, .restart_interval = 2}},
    {"optimized", {.width = 61, .height = 37, .seed = 9, .optimize_coding = true}},
    {"low_quality", {.width = 61, .height = 37, .seed = 10, .quality = 20}},
    {"metadata_and_trailer", {.width = 40, .height = 24, .seed = 11, .metadata_bytes = 300, .trailing_bytes = 50}},
};

const Bytes& picture(const Kind& kind) {
  static std::map<std::string, Bytes> made;
  auto [at, fresh] = made.try_emplace(kind.name);
  if (fresh) at->second = krelgen::make_jpeg(kind.fixture);
  return at->second;
}

class JpegEntropyCheckOf : public ::testing::TestWithParam<Kind> {};

TEST_P(JpegEntropyCheckOf, IsCleanToTheEndOfTheImageWholeAndInPiecesOfAnySize) {
  const Bytes& jpeg = picture(GetParam());
  const std::size_t end = krelgen::jpeg_image_end(jpeg);
  ASSERT_GT(end, 0u);
  for (const std::size_t piece : {jpeg.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{100}}) {
    const JpegEntropyCheck c = check(jpeg, piece);
    EXPECT_EQ(c.status(), Status::ended) << "pieces of " << piece << ": " << describe(c);
    EXPECT_EQ(c.checked_end(), end) << "pieces of " << piece;
  }
}

TEST_P(JpegEntropyCheckOf, IsCleanCutInTwoAtEveryByte) {
  const Bytes& jpeg = picture(GetParam());
  const std::size_t end = krelgen::jpeg_image_end(jpeg);
  for (std::size_t cut = 0; cut <= jpeg.size(); ++cut) {
    JpegEntropyCheck c;
    ASSERT_TRUE(c.read(std::span(jpeg).first(cut))) << "cut at " << cut << ": " << describe(c);
    // Checked up to the unit of data or the segment the cut falls in.
    EXPECT_LE(c.checked_end(), cut);
    EXPECT_GE(c.checked_end() + 4300, std::min(cut, end)) << "cut at " << cut;
    EXPECT_EQ(c.offset(), cut);
    ASSERT_TRUE(c.read(std::span(jpeg).subspan(cut))) << "cut at " << cut << ": " << describe(c);
    ASSERT_TRUE(c.image_ended()) << "cut at " << cut;
    ASSERT_EQ(c.checked_end(), end) << "cut at " << cut;
  }
}

TEST_P(JpegEntropyCheckOf, CallsDamagedEveryWrongByteOfPictureDataThatLibjpegDoes) {
  const Bytes& jpeg = picture(GetParam());
  const std::size_t end = krelgen::jpeg_image_end(jpeg);
  int theirs = 0;
  int ours = 0;
  std::uint8_t delta = 0x5A;
  for (const krelgen::JpegScan& scan : krelgen::jpeg_scans(jpeg)) {
    for (std::size_t at = scan.begin; at < scan.end; at += 3) {
      Bytes bad = jpeg;
      delta = static_cast<std::uint8_t>(delta * 5 + 1);
      bad[at] ^= static_cast<std::uint8_t>(delta == 0 ? 1 : delta);
      const JpegCheck libjpeg = check_jpeg_prefix(reader_of(bad), end);
      const bool libjpeg_damaged = libjpeg.verdict == JpegCheck::Verdict::damaged || !libjpeg.image_ended;
      const JpegEntropyCheck c = check(bad);
      theirs += libjpeg_damaged;
      ours += c.damaged();
      if (libjpeg_damaged) {
        EXPECT_TRUE(c.damaged()) << "byte " << at << " ^ " << int(delta) << ": libjpeg says " << libjpeg.message
                                 << "; ours " << describe(c);
      }
      if (c.damaged()) {
        // The code found wrong may begin up to two bytes before it.
        EXPECT_GE(c.damage_seen_at() + 2, at) << "byte " << at;
      }
    }
  }
  EXPECT_GE(ours, theirs);
  EXPECT_GT(theirs, 0);
}

// Wrong bytes anywhere, headers included: the verdict, its reason and where
// it was seen do not depend on the pieces, up to `longest` bytes each.
void expect_same_verdict_however_cut(const Bytes& jpeg, int trials, std::size_t longest) {
  std::uint64_t state = 0x5EED;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int trial = 0; trial < trials; ++trial) {
    Bytes bad = jpeg;
    const auto wrong = 1 + next() % 3;
    for (std::uint64_t i = 0; i < wrong; ++i) bad[next() % bad.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
    const JpegEntropyCheck whole = check(bad);
    JpegEntropyCheck cut;
    for (std::size_t at = 0; at < bad.size();) {
      const std::size_t piece = std::min<std::size_t>(1 + next() % longest, bad.size() - at);
      if (!cut.read(std::span(bad).subspan(at, piece))) break;
      EXPECT_LE(cut.checked_end(), cut.offset());
      at += piece;
    }
    (void)cut.finish();
    ASSERT_EQ(cut.status(), whole.status()) << "trial " << trial << ": " << describe(whole) << " / " << describe(cut);
    EXPECT_EQ(cut.message(), whole.message()) << "trial " << trial;
    EXPECT_EQ(cut.damage_seen_at(), whole.damage_seen_at()) << "trial " << trial;
  }
}

TEST_P(JpegEntropyCheckOf, JudgesAFileWithWrongBytesTheSameWhereverItIsCut) {
  expect_same_verdict_however_cut(picture(GetParam()), 150, 700);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JpegEntropyCheckOf, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Where each marker of a well-formed file begins, restart markers included.
struct Marker {
  std::size_t at;
  std::uint8_t code;
};
std::vector<Marker> markers(const Bytes& b) {
  std::vector<Marker> found{{0, 0xD8}};
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    const std::uint8_t code = b[at + 1];
    found.push_back({at, code});
    if (code == 0xD9 || at + 3 >= b.size()) break;
    const std::size_t next = at + 2 + static_cast<std::size_t>((b[at + 2] << 8) | b[at + 3]);
    at = next;
    if (code != 0xDA) continue;
    while (at + 1 < b.size() && !(b[at] == 0xFF && b[at + 1] != 0 && (b[at + 1] < 0xD0 || b[at + 1] > 0xD7))) {
      if (b[at] == 0xFF && b[at + 1] != 0) found.push_back({at, b[at + 1]});
      ++at;
    }
  }
  return found;
}
std::size_t marker_at(const Bytes& b, std::uint8_t code, std::size_t nth = 0) {
  for (const Marker& m : markers(b))
    if (m.code == code && nth-- == 0) return m.at;
  ADD_FAILURE() << "no marker " << int(code);
  return 0;
}

// One byte changed in the structure around the picture data.
struct WrongByte {
  const char* name;
  JpegFixture fixture;
  std::uint8_t marker;    // the byte is counted from this marker's 0xFF
  std::size_t nth;        // which of the markers of that code
  std::size_t from;
  std::uint8_t value;     // what it becomes
  const char* expected;   // words of the message
};

const WrongByte kWrongBytes[] = {
    {"scan_component", {.width = 64, .height = 48}, 0xDA, 0, 5, 0x09, "not in the frame"},
    {"scan_spectral_end", {.width = 64, .height = 48}, 0xDA, 0, 12, 62, "not of the whole spectrum"},
    {"scan_table_id", {.width = 64, .height = 48}, 0xDA, 0, 6, 0x44, "table id"},
    {"scan_undefined_table", {.width = 64, .height = 48}, 0xDA, 0, 6, 0x22, "not defined"},
    {"progressive_approximation", {.width = 64, .height = 48, .progressive = true}, 0xDA, 1, 9, 0x31, "approximation"},
    {"progressive_band", {.width = 64, .height = 48, .progressive = true}, 0xDA, 2, 7, 0x00, "spectral selection"},
    {"huffman_count", {.width = 64, .height = 48}, 0xC4, 0, 6, 0x07, "over-subscribed"},
    {"huffman_class", {.width = 64, .height = 48}, 0xC4, 0, 4, 0x25, "class or id"},
    {"huffman_length", {.width = 64, .height = 48}, 0xC4, 0, 3, 0x10, "cut short"},
    {"huffman_dc_value", {.width = 64, .height = 48}, 0xC4, 0, 21, 0x10, "above 15"},
    {"frame_components", {.width = 64, .height = 48}, 0xC0, 0, 9, 2, "length does not match"},
    {"frame_sampling", {.width = 64, .height = 48}, 0xC0, 0, 11, 0x52, "sampling factor"},
    {"frame_height", {.width = 64, .height = 48}, 0xC0, 0, 6, 0x00, "no height or width"},
    {"frame_precision", {.width = 64, .height = 48}, 0xC0, 0, 4, 7, "precision"},
    {"quantization_id", {.width = 64, .height = 48}, 0xDB, 0, 4, 0x05, "precision or id"},
    {"restart_number", {.width = 64, .height = 48, .restart_interval = 2}, 0xD0, 0, 1, 0xD1, "restart marker due"},
    {"restart_marker_lost", {.width = 64, .height = 48, .restart_interval = 2}, 0xD1, 0, 1, 0x00, "restart"},
    {"end_of_image", {.width = 64, .height = 48}, 0xD9, 0, 1, 0xD8, "second start-of-image"},
    {"end_of_image_lost", {.width = 64, .height = 48}, 0xD9, 0, 0, 0x00, "past the scan's last MCU"},
    {"start_of_image", {.width = 64, .height = 48}, 0xD8, 0, 1, 0xD9, "not a JPEG"},
    {"jfif_version", {.width = 64, .height = 48}, 0xE0, 0, 9, 2, "major version"},
};

class JpegEntropyCheckWrongByte : public ::testing::TestWithParam<WrongByte> {};

TEST_P(JpegEntropyCheckWrongByte, IsDamageWithItsReason) {
  const WrongByte& w = GetParam();
  Bytes jpeg = krelgen::make_jpeg(w.fixture);
  const std::size_t at = marker_at(jpeg, w.marker, w.nth) + w.from;
  ASSERT_NE(jpeg[at], w.value);
  jpeg[at] = w.value;
  for (const std::size_t piece : {jpeg.size(), std::size_t{3}}) {
    const JpegEntropyCheck c = check(jpeg, piece);
    EXPECT_TRUE(c.damaged()) << describe(c);
    EXPECT_NE(c.message().find(w.expected), std::string::npos) << c.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, JpegEntropyCheckWrongByte, ::testing::ValuesIn(kWrongBytes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JpegEntropyCheckTest, JudgesALargerFileWithWrongBytesTheSameWhereverItIsCut) {
  // Scans far longer than a unit of data, cut in long pieces.
  for (const JpegFixture& fixture : {JpegFixture{.width = 320, .height = 240, .seed = 31, .restart_interval = 40},
                                     JpegFixture{.width = 320, .height = 240, .seed = 32, .progressive = true}}) {
    const Bytes jpeg = krelgen::make_jpeg(fixture);
    ASSERT_GT(jpeg.size(), 20000u);
    expect_same_verdict_however_cut(jpeg, 60, 20000);
  }
}

TEST(JpegEntropyCheckTest, ACopyGoesOnOnItsOwn) {
  const Bytes jpeg = krelgen::make_jpeg({.width = 96, .height = 64, .seed = 21, .progressive = true});
  const std::size_t half = jpeg.size() / 2;
  JpegEntropyCheck original;
  ASSERT_TRUE(original.read(std::span(jpeg).first(half)));
  // The copy reads a wrong second half (as through a wrong cycle), then the
  // original reads the right one.
  JpegEntropyCheck copy = original;
  Bytes wrong(jpeg.begin() + static_cast<std::ptrdiff_t>(half), jpeg.end());
  for (std::size_t i = 0; i < wrong.size(); i += 64) wrong[i] ^= 0x3C;
  EXPECT_FALSE(copy.read(wrong));
  EXPECT_TRUE(copy.damaged());
  EXPECT_GE(copy.damage_seen_at(), half);
  EXPECT_TRUE(original.read(std::span(jpeg).subspan(half)));
  EXPECT_TRUE(original.image_ended()) << describe(original);
  // And a copy taken before the end, fed the right bytes, ends as well.
  JpegEntropyCheck again;
  ASSERT_TRUE(again.read(std::span(jpeg).first(half)));
  JpegEntropyCheck second = again;
  EXPECT_TRUE(second.read(std::span(jpeg).subspan(half)));
  EXPECT_TRUE(second.image_ended());
  EXPECT_FALSE(again.image_ended());
}

TEST(JpegEntropyCheckTest, KeepsABitForEachCoefficientOfAProgressiveImageOnly) {
  const Bytes progressive = krelgen::make_jpeg({.width = 160, .height = 96, .progressive = true});
  const Bytes baseline = krelgen::make_jpeg({.width = 160, .height = 96});
  const JpegEntropyCheck p = check(progressive);
  const JpegEntropyCheck b = check(baseline);
  ASSERT_TRUE(p.image_ended());
  ASSERT_TRUE(b.image_ended());
  // 4:2:0: 20x12 luminance blocks and 10x6 of each chroma, 8 bytes each.
  EXPECT_GE(p.heap_bytes(), (240 + 2 * 60) * 8u);
  EXPECT_LT(b.heap_bytes(), 240 * 8u);
}

// A frame of a kind this check does not decode.
struct Unsupported {
  const char* name;
  std::uint8_t frame;
  std::uint8_t precision;
  Status expected;
};

class JpegEntropyCheckFrame : public ::testing::TestWithParam<Unsupported> {};

TEST_P(JpegEntropyCheckFrame, IsLeftOutOrDamaged) {
  const Unsupported& u = GetParam();
  Bytes jpeg = krelgen::make_jpeg({.width = 32, .height = 32, .optimize_coding = true});
  const std::size_t sof = marker_at(jpeg, 0xC0);
  jpeg[sof + 1] = u.frame;
  jpeg[sof + 4] = u.precision;
  const JpegEntropyCheck c = check(jpeg);
  EXPECT_EQ(c.status(), u.expected) << describe(c);
  EXPECT_EQ(c.message().empty(), u.expected == Status::ended) << describe(c);
}

INSTANTIATE_TEST_SUITE_P(Frames, JpegEntropyCheckFrame,
                         ::testing::Values(Unsupported{"lossless", 0xC3, 8, Status::unsupported},
                                           Unsupported{"arithmetic", 0xC9, 8, Status::unsupported},
                                           Unsupported{"arithmetic_progressive", 0xCA, 8, Status::unsupported},
                                           Unsupported{"hierarchical", 0xC5, 8, Status::unsupported},
                                           Unsupported{"extended_12_bit", 0xC1, 12, Status::unsupported},
                                           Unsupported{"baseline_12_bit", 0xC0, 12, Status::damaged},
                                           Unsupported{"extended_8_bit", 0xC1, 8, Status::ended}),
                         [](const auto& info) { return std::string(info.param.name); });

// The colour transform of an Adobe header, read when the JFIF header is not
// there to say YCbCr.
struct Transform {
  std::uint8_t value;
  bool grayscale;
  Status expected;
};

class JpegEntropyCheckAdobe : public ::testing::TestWithParam<Transform> {};

TEST_P(JpegEntropyCheckAdobe, TakesOnlyTheTransformsADecoderKnows) {
  Bytes jpeg = krelgen::make_jpeg({.width = 32, .height = 16, .grayscale = GetParam().grayscale});
  const std::size_t app0 = marker_at(jpeg, 0xE0);
  jpeg[app0 + 4] = 'X';  // no longer a JFIF header
  const Bytes adobe = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0, 0, 0, 0, GetParam().value};
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(app0), adobe.begin(), adobe.end());
  const JpegEntropyCheck c = check(jpeg);
  EXPECT_EQ(c.status(), GetParam().expected) << describe(c);
  // As libjpeg judges it.
  const JpegCheck libjpeg = check_jpeg_prefix(reader_of(jpeg), jpeg.size());
  EXPECT_EQ(libjpeg.verdict == JpegCheck::Verdict::clean, c.image_ended()) << libjpeg.message;
}

INSTANTIATE_TEST_SUITE_P(Transforms, JpegEntropyCheckAdobe,
                         ::testing::Values(Transform{0, false, Status::ended}, Transform{1, false, Status::ended},
                                           Transform{2, false, Status::damaged}, Transform{7, false, Status::damaged},
                                           Transform{7, true, Status::ended}));

// Changes to what lies between the last picture data and the end marker.
TEST(JpegEntropyCheckTest, TakesFillBytesBeforeAMarkerButNoOtherBytes) {
  const Bytes jpeg = krelgen::make_jpeg({.width = 64, .height = 48});
  const std::size_t eoi = marker_at(jpeg, 0xD9);
  Bytes filled = jpeg;
  filled.insert(filled.begin() + static_cast<std::ptrdiff_t>(eoi), {0xFF, 0xFF});
  EXPECT_TRUE(check(filled).image_ended()) << describe(check(filled));

  Bytes extra = jpeg;
  extra.insert(extra.begin() + static_cast<std::ptrdiff_t>(eoi), 0x00);
  const JpegEntropyCheck c = check(extra);
  EXPECT_TRUE(c.damaged());
  EXPECT_NE(c.message().find("data past the scan's last MCU"), std::string::npos) << c.message();

  Bytes stuffed = jpeg;
  stuffed.insert(stuffed.begin() + static_cast<std::ptrdiff_t>(eoi), {0xFF, 0x00});
  EXPECT_TRUE(check(stuffed).damaged());
}

TEST(JpegEntropyCheckTest, CallsPaddingOtherThanOneBitsDamage) {
  // The last byte of the scan: its low bits, after the last code, are 1s.
  // Clearing its lowest bit breaks either the padding or the last code.
  const Bytes jpeg = krelgen::make_jpeg({.width = 64, .height = 48, .seed = 3});
  const std::size_t eoi = marker_at(jpeg, 0xD9);
  ASSERT_EQ(jpeg[eoi - 1] & 1, 1);
  Bytes bad = jpeg;
  bad[eoi - 1] &= 0xFE;
  EXPECT_TRUE(check(bad).damaged()) << describe(check(bad));
}

TEST(JpegEntropyCheckTest, WaitsOnHugeLengthsAndCallsTheFileCutShortDamaged) {
  Bytes jpeg = krelgen::make_jpeg({.width = 32, .height = 32});
  // A comment segment claiming 65535 bytes swallows the rest of the file.
  const std::size_t sof = marker_at(jpeg, 0xC0);
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(sof), {0xFF, 0xFE, 0xFF, 0xFF, 'x'});
  JpegEntropyCheck c;
  EXPECT_TRUE(c.read(jpeg));
  EXPECT_EQ(c.status(), Status::reading);
  EXPECT_FALSE(c.finish());
  EXPECT_TRUE(c.damaged());
  EXPECT_NE(c.message().find("ends inside the image"), std::string::npos) << c.message();

  const Bytes whole = krelgen::make_jpeg({.width = 32, .height = 32});
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{50}, whole.size() - 3, whole.size() - 1}) {
    JpegEntropyCheck cut_short;
    EXPECT_TRUE(cut_short.read(std::span(whole).first(cut)));
    EXPECT_FALSE(cut_short.finish()) << "cut at " << cut;
  }
}

TEST(JpegEntropyCheckTest, RefusesASegmentLengthBelowTwoAndBytesBetweenSegments) {
  Bytes jpeg = krelgen::make_jpeg({.width = 32, .height = 32});
  const std::size_t dqt = marker_at(jpeg, 0xDB);
  Bytes short_length = jpeg;
  short_length[dqt + 2] = 0;
  short_length[dqt + 3] = 1;
  EXPECT_NE(check(short_length).message().find("below 2"), std::string::npos);
  Bytes between = jpeg;
  between.insert(between.begin() + static_cast<std::ptrdiff_t>(dqt), 0x00);
  EXPECT_NE(check(between).message().find("where a marker should begin"), std::string::npos);
}

}  // namespace
