// The JPEG proof: photo-like fixtures decode clean whole and cut anywhere,
// and the same pictures through a cycle with one or five wrong key bytes,
// with bytes slipped before the end, or with headers that lie, never do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "dadadev/keystream.hpp"
#include "jpeg_fixture.hpp"
#include "jpeg_proof.hpp"
#include "krel_model.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::check_jpeg_prefix;
using dadadev::detail::JpegCheck;
using dadadev::detail::PlainReader;
using krelgen::JpegFixture;
using Verdict = JpegCheck::Verdict;

constexpr std::uint64_t kWhole = ~std::uint64_t{0};

// Reads `bytes` as the cleartext, at most `most` bytes a call.
PlainReader reader_of(const Bytes& bytes, std::size_t most = ~std::size_t{0}) {
  return [&bytes, most](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min({into.size(), most, static_cast<std::size_t>(bytes.size() - offset)});
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  };
}

JpegCheck check(const Bytes& bytes, std::uint64_t prefix_end = kWhole) {
  return check_jpeg_prefix(reader_of(bytes), std::min<std::uint64_t>(prefix_end, bytes.size()));
}

std::string describe(const JpegCheck& c) {
  return (c.verdict == Verdict::clean ? "clean" : "damaged: " + c.message) + " after " + std::to_string(c.bytes_read);
}

struct Kind {
  const char* name;
  JpegFixture fixture;
};

// Photos whose chunk 1 is all picture data; encoded once for the whole run.
const Kind kKinds[] = {
    {"baseline", {.width = 2400, .height = 1800, .seed = 11}},
    {"progressive", {.width = 2400, .height = 1800, .seed = 12, .progressive = true}},
    {"restarts", {.width = 2400, .height = 1800, .seed = 13, .restart_interval = 8}},
    {"optimized", {.width = 2400, .height = 1800, .seed = 14, .optimize_coding = true}},
    {"grayscale", {.width = 2400, .height = 2000, .seed = 15, .grayscale = true}},
    {"metadata", {.width = 2400, .height = 1800, .seed = 16, .metadata_bytes = 200'000, .exif_thumbnail = true}},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name << " (" << kind.fixture << ')'; }

const Bytes& photo(const Kind& kind) {
  static std::map<std::string, Bytes> made;
  auto [at, fresh] = made.try_emplace(kind.name);
  if (fresh) at->second = krelgen::make_jpeg(kind.fixture);
  return at->second;
}

class JpegProofOf : public ::testing::TestWithParam<Kind> {};

TEST_P(JpegProofOf, WholeFileIsCleanToItsEnd) {
  const Bytes& jpeg = photo(GetParam());
  ASSERT_GT(jpeg.size(), 2 * CHUNK_SIZE) << "chunk 1 must be picture data throughout";
  const JpegCheck c = check(jpeg);
  EXPECT_EQ(c.verdict, Verdict::clean) << describe(c);
  EXPECT_TRUE(c.image_ended);
  EXPECT_EQ(c.bytes_read, jpeg.size());
}

TEST_P(JpegProofOf, AnyPrefixIsClean) {
  const Bytes& jpeg = photo(GetParam());
  const std::uint64_t scan = krelgen::jpeg_scans(jpeg).front().begin;
  for (const std::uint64_t end : {std::uint64_t{3}, std::uint64_t{200}, scan - 1, scan, scan + 1, 2 * CHUNK_SIZE,
                                  jpeg.size() - 2, jpeg.size() - 1}) {
    const JpegCheck c = check(jpeg, end);
    EXPECT_EQ(c.verdict, Verdict::clean) << "prefix " << end << ": " << describe(c);
    EXPECT_FALSE(c.image_ended) << "prefix " << end;
    EXPECT_EQ(c.bytes_read, end);
  }
}

TEST_P(JpegProofOf, ShortReadsChangeNothing) {
  const Bytes& jpeg = photo(GetParam());
  const JpegCheck c = check_jpeg_prefix(reader_of(jpeg, 1000), jpeg.size());
  EXPECT_EQ(c.verdict, Verdict::clean) << describe(c);
  EXPECT_TRUE(c.image_ended);
}

// Chunk 1 through a cycle whose `wrong` bytes are off by `delta`: the
// error repeats every 512 bytes across the chunk, as Krel's keystream does.
struct WrongCycle {
  std::vector<std::size_t> wrong;
  std::uint8_t delta;
};

Bytes through_wrong_cycle(const Bytes& jpeg, const WrongCycle& cycle) {
  Bytes bad = jpeg;
  for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) {
    for (const std::size_t k : cycle.wrong) bad.at(block + k) ^= cycle.delta;
  }
  return bad;
}

const WrongCycle kWrongCycles[] = {
    {{0}, 0x01},   {{1}, 0x80},   {{137}, 0x10},  {{255}, 0x5A}, {{300}, 0xFF}, {{511}, 0x02},
    {{77}, 0x04},  {{400}, 0x40}, {{12}, 0x20},   {{499}, 0x08}, {{3, 90, 200, 333, 510}, 0x01},
    {{5, 6, 7, 8, 9}, 0xA5},      {{100, 101, 102, 103, 104}, 0x33},
};

TEST_P(JpegProofOf, WrongKeyBytesAreDamage) {
  const Bytes& jpeg = photo(GetParam());
  ASSERT_GT(jpeg.size(), 2 * CHUNK_SIZE);
  for (const WrongCycle& cycle : kWrongCycles) {
    const Bytes bad = through_wrong_cycle(jpeg, cycle);
    const JpegCheck c = check(bad, 2 * CHUNK_SIZE);
    EXPECT_EQ(c.verdict, Verdict::damaged) << "key byte " << cycle.wrong.front() << " off by " << int{cycle.delta};
    EXPECT_FALSE(c.message.empty());
    EXPECT_GE(c.bytes_read, CHUNK_SIZE);
  }
}

TEST_P(JpegProofOf, ClearedPictureDataIsDamage) {
  // A chunk left encrypted (or decrypted with a cycle from another file) is
  // noise: the decoder must not run through it quietly.
  const Bytes& jpeg = photo(GetParam());
  ASSERT_GT(jpeg.size(), 2 * CHUNK_SIZE);
  Bytes bad = jpeg;
  krelgen::KrelModel(99).apply(std::span(bad).subspan(CHUNK_SIZE, CHUNK_SIZE), CHUNK_SIZE);
  EXPECT_EQ(check(bad, 2 * CHUNK_SIZE).verdict, Verdict::damaged);
}

TEST_P(JpegProofOf, WrongKeyBytesAreDamageEvenWhenTheChunkEndsSoon) {
  // 64 KiB of a chunk: libjpeg's warnings alone catch about half of these;
  // the bound on coefficients catches the rest.
  const Bytes& jpeg = photo(GetParam());
  for (const WrongCycle& cycle : kWrongCycles) {
    const JpegCheck c = check(through_wrong_cycle(jpeg, cycle), CHUNK_SIZE + 65536);
    EXPECT_EQ(c.verdict, Verdict::damaged) << "key byte " << cycle.wrong.front() << " off by " << int{cycle.delta};
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, JpegProofOf, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

const Bytes& small_photo() {
  static const Bytes jpeg = krelgen::make_jpeg({.width = 320, .height = 240, .seed = 5, .trailing_bytes = 300});
  return jpeg;
}

// Black, white and random black-and-white blocks: coefficients as large as
// 8-bit pictures have, which the bound must let through, cut anywhere.
class JpegProofExtreme : public ::testing::TestWithParam<JpegFixture> {};

TEST_P(JpegProofExtreme, CoefficientsOfRealPicturesAreInBounds) {
  const Bytes jpeg = krelgen::make_jpeg(GetParam());
  for (const std::uint64_t end : {jpeg.size() / 3, jpeg.size() / 2, std::uint64_t{jpeg.size()}}) {
    const JpegCheck c = check(jpeg, end);
    EXPECT_EQ(c.verdict, Verdict::clean) << "prefix " << end << ": " << describe(c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contrast, JpegProofExtreme,
    ::testing::Values(JpegFixture{.width = 400, .height = 160, .quality = 100, .extreme = true},
                      JpegFixture{.width = 400, .height = 160, .quality = 100, .full_chroma = true, .extreme = true},
                      JpegFixture{.width = 400, .height = 160, .quality = 100, .grayscale = true, .extreme = true},
                      JpegFixture{.width = 400, .height = 160, .quality = 100, .progressive = true, .extreme = true},
                      JpegFixture{.width = 400, .height = 160, .quality = 30, .progressive = true, .extreme = true},
                      JpegFixture{.width = 400, .height = 160, .quality = 5, .extreme = true}));

TEST(JpegProof, BytesAfterTheEndAreNotRead) {
  const Bytes& jpeg = small_photo();
  const JpegCheck c = check(jpeg);
  EXPECT_EQ(c.verdict, Verdict::clean) << describe(c);
  EXPECT_TRUE(c.image_ended);
  EXPECT_EQ(c.bytes_read, krelgen::jpeg_image_end(jpeg));
}

// Bytes slipped in before the end-of-image marker. Up to 7 of them may go
// unseen: the decoder's bit buffer reads ahead, and libjpeg does not count
// what it holds at the end of a scan (it does at a restart marker). From 8
// on, they are always seen.
class JpegProofExtraneous : public ::testing::TestWithParam<std::size_t> {};

TEST_P(JpegProofExtraneous, BeforeTheEndIsDamage) {
  Bytes jpeg = krelgen::make_jpeg({.width = 320, .height = 240, .seed = 5});
  ASSERT_EQ(krelgen::jpeg_image_end(jpeg), jpeg.size());
  jpeg.insert(jpeg.end() - 2, GetParam(), 0x00);
  const JpegCheck c = check(jpeg);
  EXPECT_EQ(c.verdict, Verdict::damaged) << describe(c);
}

INSTANTIATE_TEST_SUITE_P(ExtraBytes, JpegProofExtraneous, ::testing::Values(8, 9, 17, 100));

TEST(JpegProof, FileEndingBeforeTheImageIsDamage) {
  // Cut short or its end-of-image marker turned into a segment's head: the
  // file ends inside the image though more was asked for.
  const Bytes& whole = small_photo();
  const std::size_t end = krelgen::jpeg_image_end(whole);
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end / 2));
  EXPECT_EQ(check_jpeg_prefix(reader_of(cut), end).verdict, Verdict::damaged);
  EXPECT_EQ(check_jpeg_prefix(reader_of(cut), cut.size()).verdict, Verdict::clean);

  Bytes lost_end(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
  lost_end[end - 1] = 0xE5;  // APP5, whose length is the next two bytes
  lost_end.insert(lost_end.end(), {0x10, 0x00, 0x01, 0x02});
  EXPECT_EQ(check_jpeg_prefix(reader_of(lost_end), kWhole).verdict, Verdict::damaged);
}

Bytes with_u16(Bytes bytes, std::size_t at, unsigned value) {
  bytes.at(at) = static_cast<std::uint8_t>(value >> 8);
  bytes.at(at + 1) = static_cast<std::uint8_t>(value);
  return bytes;
}

std::size_t marker_at(const Bytes& jpeg, std::uint8_t marker) {
  for (std::size_t k = 0; k + 1 < jpeg.size(); ++k) {
    if (jpeg[k] == 0xFF && jpeg[k + 1] == marker) return k;
  }
  ADD_FAILURE() << "no marker " << int{marker};
  return 0;
}

TEST(JpegProof, LyingHeadersAreDamage) {
  const Bytes& jpeg = small_photo();
  const std::size_t sof = marker_at(jpeg, 0xC0);
  const std::size_t dqt = marker_at(jpeg, 0xDB);
  const std::size_t dht = marker_at(jpeg, 0xC4);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no image", Bytes{0xFF, 0xD8, 0xFF, 0xD9}},
      {"not a JPEG", krelgen::random_bytes(4, 5000)},
      {"segment length 0", with_u16(jpeg, dqt + 2, 0)},
      {"segment length 1", with_u16(jpeg, dht + 2, 1)},
      {"zero width", with_u16(jpeg, sof + 7, 0)},
      {"frame longer than its segment", with_u16(jpeg, sof + 2, 6)},
  };
  for (const auto& [what, bytes] : cases) {
    const JpegCheck c = check(bytes);
    EXPECT_EQ(c.verdict, Verdict::damaged) << what << ": " << describe(c);
    EXPECT_FALSE(c.image_ended) << what;
  }
}

TEST(JpegProof, HugeProgressiveFrameIsRefusedNotAllocated) {
  // 65500 x 65500 pixels would need 12 GiB of coefficients.
  Bytes jpeg = krelgen::make_jpeg({.width = 320, .height = 240, .seed = 6, .progressive = true});
  const std::size_t sof = marker_at(jpeg, 0xC2);
  jpeg = with_u16(with_u16(jpeg, sof + 5, 65500), sof + 7, 65500);
  const JpegCheck c = check(jpeg);
  EXPECT_EQ(c.verdict, Verdict::damaged) << describe(c);
}

TEST(JpegProof, EndlessProgressionIsRefused) {
  const Bytes jpeg = krelgen::make_jpeg({.width = 64, .height = 64, .grayscale = true, .many_scans = true});
  ASSERT_EQ(krelgen::jpeg_scans(jpeg).size(), 631U);
  const JpegCheck c = check(jpeg);
  EXPECT_EQ(c.verdict, Verdict::damaged) << describe(c);
  EXPECT_NE(c.message.find("scans"), std::string::npos) << c.message;
}

TEST(JpegProof, ReaderFailureIsThrownNotJudged) {
  const Bytes& jpeg = small_photo();
  const PlainReader failing = [&jpeg](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset > 0) throw std::system_error(std::make_error_code(std::errc::io_error), "read");
    const std::size_t n = std::min<std::size_t>(into.size(), 100);
    std::memcpy(into.data(), jpeg.data(), n);
    return n;
  };
  EXPECT_THROW((void)check_jpeg_prefix(failing, jpeg.size()), std::system_error);
}

}  // namespace
