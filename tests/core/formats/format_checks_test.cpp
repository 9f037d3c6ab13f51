// Checksummed structures found in a decrypted head: ZIP members, PNG chunks and
// gzip members built here with zlib, then intact, with a byte changed, cut
// short, replaced by garbage, or claiming more than any bound allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "format_checks.hpp"
#include "krel_model.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::detail::format_checks;
using dadadev::detail::FormatCheck;
using dadadev::detail::FormatKind;
using dadadev::detail::FormatLimits;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB4 = std::uint64_t{4} << 30;

struct Range {
  std::uint64_t begin;
  std::uint64_t end;
  [[nodiscard]] bool holds(std::uint64_t at) const { return at >= begin && at < end; }
};

// One structure of a fixture, as built.
struct Structure {
  Range range;
  Range payload;                 // content bytes: changing one leaves the structure's end in place
  std::vector<Range> unchecked;  // bytes a pass does not prove
  bool deflated = false;         // the payload is a raw deflate stream
};

struct Fixture {
  FormatKind kind;
  Bytes bytes;
  std::vector<Structure> structures;

  [[nodiscard]] FormatCheck check(std::size_t index, bool passed) const {
    return {kind, structures.at(index).range.begin, structures.at(index).range.end, passed};
  }
};

}  // namespace

namespace dadadev::detail {
void PrintTo(const FormatCheck& c, std::ostream* os) {
  const char* kinds[] = {"zip_member", "png_chunk", "gzip_member"};
  *os << "{" << kinds[static_cast<int>(c.kind)] << " [" << c.begin << ", " << c.end << ") "
      << (c.passed ? "passed" : "FAILED") << "}";
}
}  // namespace dadadev::detail

namespace {

class Writer {
 public:
  Writer& u8(std::uint32_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Writer& le16(std::uint32_t v) { return u8(v).u8(v >> 8); }
  Writer& le32(std::uint32_t v) { return le16(v).le16(v >> 16); }
  Writer& le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)).le32(static_cast<std::uint32_t>(v >> 32)); }
  Writer& be32(std::uint32_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
  Writer& bytes(ByteView b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Writer& text(std::string_view s) {
    for (const char c : s) u8(static_cast<std::uint8_t>(c));
    return *this;
  }
  [[nodiscard]] std::uint64_t size() const { return bytes_.size(); }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

std::uint32_t crc_of(ByteView b) { return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))); }

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// zlib's deflate: raw (window_bits -15), zlib (15) or gzip (31, with `header` when given).
Bytes deflate_with(ByteView data, int level, int window_bits, gz_header* header = nullptr) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header) {
    EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
  }
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 256);
  zs.next_in = data.data();
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What a raw deflate stream decodes to, and how many of its bytes it uses;
// empty when it does not decode.
struct Decoded {
  Bytes out;
  std::uint64_t used = 0;
  bool operator==(const Decoded&) const = default;
};
Decoded inflate_raw(ByteView stream) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  Bytes out(1 << 16);
  zs.next_in = stream.data();
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  Decoded d;
  if (rc == Z_STREAM_END) {
    out.resize(zs.total_out);
    d = {out, zs.total_in};
  }
  inflateEnd(&zs);
  return d;
}

// A raw deflate stream of `mib` MiB and `tail` more zero bytes, built from one
// flushed MiB repeated, so that gigabytes cost kilobytes; and its CRC-32.
struct Zeros {
  Bytes stream;
  std::uint32_t crc;
  std::uint64_t size;
};
Zeros zeros_stream(std::uint64_t mib, std::uint16_t tail) {
  static const Bytes zero_mib(MiB, 0);
  static const Bytes one_mib_block = [] {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&zs, MiB));
    zs.next_in = zero_mib.data();
    zs.avail_in = static_cast<uInt>(MiB);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);  // byte-aligned, no reference across copies
    EXPECT_EQ(zs.avail_in, 0U);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  }();
  const uLong mib_crc = crc32(0, zero_mib.data(), static_cast<uInt>(MiB));
  Zeros z{{}, 0, mib * MiB + tail};
  uLong crc = 0;
  for (std::uint64_t i = 0; i < mib; ++i) {
    z.stream.insert(z.stream.end(), one_mib_block.begin(), one_mib_block.end());
    crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(MiB));
  }
  // The last block: stored, final, holding the tail.
  Writer last;
  last.u8(1).le16(tail).le16(static_cast<std::uint16_t>(~tail)).bytes(Bytes(tail, 0));
  const Bytes end = last.take();
  z.stream.insert(z.stream.end(), end.begin(), end.end());
  z.crc = static_cast<std::uint32_t>(crc32(crc, zero_mib.data(), tail));
  return z;
}

// --- ZIP -----------------------------------------------------------------

enum class Descriptor { none, with_signature, without_signature };

struct ZipEntry {
  std::string name;
  std::uint16_t method;  // 0 stored, 8 deflate
  Descriptor descriptor;
  Bytes payload;  // the member's data as stored
  std::uint32_t crc;
  std::uint64_t usize;
  bool zip64 = false;
  bool timestamp = false;              // an extended-timestamp extra field
  std::uint8_t descriptor_width = 0;  // of its sizes; 0: 8 with ZIP64 sizes, else 4
};

ZipEntry zip_entry(std::string name, ByteView content, std::uint16_t method, Descriptor descriptor = Descriptor::none) {
  return {std::move(name), method, descriptor,
          method == 0 ? Bytes(content.begin(), content.end()) : deflate_with(content, 6, -15), crc_of(content),
          content.size()};
}

Fixture build_zip(const std::vector<ZipEntry>& entries) {
  Fixture f{FormatKind::zip_member, {}, {}};
  Writer w;
  std::vector<std::uint64_t> offsets;
  for (const ZipEntry& e : entries) {
    const std::uint64_t b = w.size();
    offsets.push_back(b);
    const bool dd = e.descriptor != Descriptor::none;
    const std::uint64_t csize = e.payload.size();
    w.le32(0x04034B50).le16(e.zip64 ? 45 : 20).le16((dd ? 8 : 0) | 0x800).le16(e.method).le16(0x6A3C).le16(0x5A21);
    w.le32(dd ? 0 : e.crc);
    if (e.zip64) {
      w.le32(0xFFFFFFFF).le32(0xFFFFFFFF);
    } else {
      w.le32(dd ? 0 : static_cast<std::uint32_t>(csize)).le32(dd ? 0 : static_cast<std::uint32_t>(e.usize));
    }
    const std::uint32_t extra = (e.zip64 ? 20 : 0) + (e.timestamp ? 9 : 0);
    w.le16(static_cast<std::uint32_t>(e.name.size())).le16(extra).text(e.name);
    Structure s{{b, 0}, {0, 0}, {{b + 4, b + 8}, {b + 10, b + 14}, {b + 30, b + 30 + e.name.size()}}};
    if (dd) s.unchecked.push_back({b + 14, b + 26});
    if (e.timestamp) {
      s.unchecked.push_back({w.size(), w.size() + 9});
      w.le16(0x5455).le16(5).u8(1).le32(0x65A1B2C3);
    }
    if (e.zip64) {
      // With a descriptor, written as zeros; the sizes follow the data, in either width.
      if (dd) s.unchecked.push_back({w.size(), w.size() + 20});
      w.le16(1).le16(16).le64(dd ? 0 : e.usize).le64(dd ? 0 : csize);
    }
    s.payload = {w.size(), w.size() + csize};
    s.deflated = e.method == 8;
    w.bytes(e.payload);
    if (e.descriptor == Descriptor::with_signature) w.le32(0x08074B50);
    if (dd) {
      w.le32(e.crc);
      if (e.descriptor_width == 8 || (e.descriptor_width == 0 && e.zip64)) {
        w.le64(csize).le64(e.usize);
      } else {
        w.le32(static_cast<std::uint32_t>(csize)).le32(static_cast<std::uint32_t>(e.usize));
      }
    }
    s.range.end = w.size();
    f.structures.push_back(std::move(s));
  }
  // The central directory and its end record, where the parse stops.
  const std::uint64_t directory = w.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    w.le32(0x02014B50).le16(20).le16(20).le16(e.descriptor != Descriptor::none ? 8 : 0).le16(e.method);
    w.le16(0x6A3C).le16(0x5A21).le32(e.crc).le32(static_cast<std::uint32_t>(e.payload.size()));
    w.le32(static_cast<std::uint32_t>(e.usize)).le16(static_cast<std::uint32_t>(e.name.size())).le16(0).le16(0);
    w.le16(0).le16(0).le32(0).le32(static_cast<std::uint32_t>(offsets[i])).text(e.name);
  }
  const std::uint64_t directory_size = w.size() - directory;
  w.le32(0x06054B50).le16(0).le16(0).le16(static_cast<std::uint32_t>(entries.size()));
  w.le16(static_cast<std::uint32_t>(entries.size())).le32(static_cast<std::uint32_t>(directory_size));
  w.le32(static_cast<std::uint32_t>(directory)).le16(0);
  f.bytes = w.take();
  return f;
}

// Every kind of member the parse knows; the one whose end only its own stream
// shows (deflate, descriptor without signature) comes last.
Fixture zip_fixture() {
  ZipEntry csv = zip_entry("data/report.csv", krelgen::text_bytes(2, 2000), 8);
  csv.timestamp = true;
  return build_zip({
      zip_entry("readme.txt", krelgen::text_bytes(1, 300), 0),
      csv,
      zip_entry("image.bin", krelgen::random_bytes(3, 400), 8, Descriptor::with_signature),
      zip_entry("notes.md", krelgen::text_bytes(4, 250), 0, Descriptor::with_signature),
      zip_entry("words.txt", krelgen::text_bytes(5, 900), 8, Descriptor::with_signature),
      zip_entry("log.txt", krelgen::text_bytes(6, 1500), 8, Descriptor::without_signature),
  });
}

// ZIP64 sizes: in the header's extra field, and in a descriptor; and
// descriptors of the width the header does not announce, as some writers make.
Fixture zip64_fixture() {
  ZipEntry a = zip_entry("big.txt", krelgen::text_bytes(7, 700), 8);
  ZipEntry b = zip_entry("stream.txt", krelgen::text_bytes(8, 600), 8, Descriptor::with_signature);
  ZipEntry c = zip_entry("plain.txt", krelgen::text_bytes(9, 200), 0);
  a.zip64 = b.zip64 = c.zip64 = true;
  ZipEntry wide = zip_entry("wide.txt", krelgen::text_bytes(10, 500), 8, Descriptor::with_signature);
  wide.descriptor_width = 8;
  ZipEntry narrow = zip_entry("narrow.txt", krelgen::text_bytes(14, 500), 8, Descriptor::with_signature);
  narrow.zip64 = true;
  narrow.descriptor_width = 4;
  ZipEntry wide_stored = zip_entry("wide.md", krelgen::text_bytes(15, 300), 0, Descriptor::with_signature);
  wide_stored.descriptor_width = 8;
  return build_zip({a, b, c, wide, narrow, wide_stored});
}

// --- PNG -----------------------------------------------------------------

class PngBuilder {
 public:
  PngBuilder() { w_.bytes(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}); }
  PngBuilder& chunk(std::string_view type, ByteView data) {
    const std::uint64_t b = w_.size();
    Writer typed;
    typed.text(type).bytes(data);
    const Bytes td = typed.take();
    w_.be32(static_cast<std::uint32_t>(data.size())).bytes(td).be32(crc_of(td));
    f_.structures.push_back({{b, w_.size()}, {b + 8, b + 8 + data.size()}, {}});
    return *this;
  }
  Fixture take() {
    f_.bytes = w_.take();
    return std::move(f_);
  }

 private:
  Writer w_;
  Fixture f_{FormatKind::png_chunk, {}, {}};
};

Fixture png_fixture() {
  Writer ihdr;
  ihdr.be32(16).be32(8).u8(8).u8(2).u8(0).u8(0).u8(0);
  Bytes rows;
  for (std::uint8_t y = 0; y < 8; ++y) {
    rows.push_back(0);
    for (std::uint8_t x = 0; x < 48; ++x) rows.push_back(static_cast<std::uint8_t>(x * 5 + y * 31));
  }
  const Bytes idat = deflate_with(rows, 9, 15);
  const std::size_t half = idat.size() / 2;
  Fixture f = PngBuilder()
      .chunk("IHDR", ihdr.take())
      .chunk("tEXt", view(std::string_view("Comment\0made for the format checks", 34)))
      .chunk("IDAT", ByteView(idat).first(half))
      .chunk("IDAT", ByteView(idat).subspan(half))
      .chunk("IEND", {})
      .take();
  // After IEND the PNG is over, whatever follows looks like: here a chunk
  // that would fail.
  Writer trailing;
  trailing.be32(0).text("tEXt").be32(0);
  const Bytes t = trailing.take();
  f.bytes.insert(f.bytes.end(), t.begin(), t.end());
  return f;
}

// --- gzip ----------------------------------------------------------------

class GzipBuilder {
 public:
  GzipBuilder& member(ByteView content, int level, std::string name = {}, bool header_crc = false) {
    gz_header h{};
    h.time = 1700000000;
    h.os = 3;
    h.hcrc = header_crc ? 1 : 0;
    std::vector<Bytef> name_z(name.begin(), name.end());
    name_z.push_back(0);
    if (!name.empty()) h.name = name_z.data();
    return raw_member(deflate_with(content, level, 31, &h), name.size(), header_crc);
  }
  // A member whose deflate stream, CRC and size are given.
  GzipBuilder& member(const Zeros& z) {
    Writer m;
    m.u8(0x1F).u8(0x8B).u8(8).u8(0).le32(0).u8(0).u8(3).bytes(z.stream).le32(z.crc).le32(static_cast<std::uint32_t>(z.size));
    return raw_member(m.take(), 0, false);
  }
  Fixture take() {
    f_.bytes = w_.take();
    return std::move(f_);
  }

 private:
  GzipBuilder& raw_member(const Bytes& member, std::size_t name_size, bool header_crc) {
    const std::uint64_t b = w_.size();
    const std::uint64_t header = 10 + (name_size ? name_size + 1 : 0) + (header_crc ? 2 : 0);
    Structure s{{b, b + member.size()}, {b + header, b + member.size() - 8}, {}, true};
    if (!header_crc) s.unchecked = {{b + 3, b + 10}, {b + 10, b + 10 + name_size}};
    f_.structures.push_back(std::move(s));
    w_.bytes(member);
    return *this;
  }
  Writer w_;
  Fixture f_{FormatKind::gzip_member, {}, {}};
};

// The first member's deflate blocks are stored ones, so that a changed byte in
// it leaves its end in place.
Fixture gzip_fixture() {
  return GzipBuilder()
      .member(krelgen::text_bytes(11, 400), 0, "notes.txt", true)
      .member(krelgen::text_bytes(12, 1200), 9, "b.txt")
      .member(krelgen::text_bytes(13, 800), 6)
      .take();
}

// --- fixtures by name ----------------------------------------------------

const Fixture& fixture(std::string_view name) {
  static const Fixture zip = zip_fixture();
  static const Fixture zip64 = zip64_fixture();
  static const Fixture png = png_fixture();
  static const Fixture gzip = gzip_fixture();
  if (name == "zip") return zip;
  if (name == "zip64") return zip64;
  if (name == "png") return png;
  return gzip;
}

const std::vector<std::string> fixture_names{"zip", "zip64", "png", "gzip"};

std::string param_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// --- intact --------------------------------------------------------------

class WholeFile : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeFile, EveryStructurePassesWithItsExactRange) {
  const Fixture& f = fixture(GetParam());
  std::vector<FormatCheck> expected;
  for (std::size_t i = 0; i < f.structures.size(); ++i) expected.push_back(f.check(i, true));
  EXPECT_EQ(format_checks(f.bytes), expected);
}

// Cut anywhere: exactly the structures that end at or before the cut, passed.
TEST_P(WholeFile, ACutHeadGivesTheStructuresWhollyInsideIt) {
  const Fixture& f = fixture(GetParam());
  for (std::size_t cut = 0; cut <= f.bytes.size(); ++cut) {
    std::vector<FormatCheck> expected;
    for (std::size_t i = 0; i < f.structures.size(); ++i) {
      if (f.structures[i].range.end <= cut) expected.push_back(f.check(i, true));
    }
    ASSERT_EQ(format_checks(ByteView(f.bytes).first(cut)), expected) << "cut at " << cut;
  }
}

// Every byte changed in turn, three ways: a failure always holds the changed
// byte (so a byte read at a wrong place is never blamed), and a pass is always
// a true structure that either does not hold it, or holds it among the header
// bytes a pass does not prove, or in a deflate stream that still decodes to
// the same (bits the decoder skips, a match copied from an equal string).
TEST_P(WholeFile, AnyChangedByteIsInEveryFailureAndInNoPassThatProvesIt) {
  const Fixture& f = fixture(GetParam());
  std::size_t failures = 0;
  for (const std::uint8_t mask : std::initializer_list<std::uint8_t>{0x01, 0x80, 0xFF}) {
    for (std::uint64_t at = 0; at < f.bytes.size(); ++at) {
      Bytes changed = f.bytes;
      changed[at] = static_cast<std::uint8_t>(changed[at] ^ mask);
      for (const FormatCheck& c : format_checks(changed)) {
        const Range range{c.begin, c.end};
        ASSERT_LT(c.begin, c.end);
        if (!c.passed) {
          ++failures;
          ASSERT_TRUE(range.holds(at)) << "byte " << at << " ^ " << int{mask} << ", " << ::testing::PrintToString(c);
          continue;
        }
        const auto same = std::find_if(f.structures.begin(), f.structures.end(),
                                       [&](const Structure& s) { return s.range.begin == c.begin && s.range.end == c.end; });
        ASSERT_NE(same, f.structures.end()) << "byte " << at << ", " << ::testing::PrintToString(c);
        if (range.holds(at)) {
          const bool unchecked =
              std::any_of(same->unchecked.begin(), same->unchecked.end(), [&](Range u) { return u.holds(at); });
          const auto stream = [&](const Bytes& b) {
            return ByteView(b).subspan(same->payload.begin, same->payload.end - same->payload.begin);
          };
          const bool same_decoding =
              same->deflated && same->payload.holds(at) && inflate_raw(stream(changed)) == inflate_raw(stream(f.bytes));
          ASSERT_TRUE(unchecked || same_decoding)
              << "byte " << at << " ^ " << int{mask} << " passed in " << ::testing::PrintToString(c);
        }
      }
    }
  }
  EXPECT_GT(failures, f.bytes.size());  // the property was not met by finding nothing
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeFile, ::testing::ValuesIn(fixture_names), param_name);

// --- one changed content byte --------------------------------------------

struct ChangedPayload {
  std::string fixture;
  std::size_t structure;
};
std::ostream& operator<<(std::ostream& os, const ChangedPayload& c) { return os << c.fixture << "#" << c.structure; }

class ChangedPayloadByte : public ::testing::TestWithParam<ChangedPayload> {};

TEST_P(ChangedPayloadByte, FailsThatStructureAndNoOther) {
  const Fixture& f = fixture(GetParam().fixture);
  const std::size_t target = GetParam().structure;
  const Range payload = f.structures.at(target).payload;
  ASSERT_LT(payload.begin, payload.end);
  Bytes changed = f.bytes;
  const std::uint64_t at = payload.begin + (payload.end - payload.begin) / 2;
  changed[at] = static_cast<std::uint8_t>(changed[at] ^ 0x20);
  std::vector<FormatCheck> expected;
  for (std::size_t i = 0; i < f.structures.size(); ++i) expected.push_back(f.check(i, i != target));
  EXPECT_EQ(format_checks(changed), expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChangedPayloadByte,
                         ::testing::Values(ChangedPayload{"zip", 0},    // stored
                                           ChangedPayload{"zip", 1},    // deflate, sizes in the header
                                           ChangedPayload{"zip", 2},    // deflate, signed descriptor
                                           ChangedPayload{"zip", 3},    // stored, signed descriptor
                                           ChangedPayload{"zip", 4},    // compressed text, signed descriptor
                                           ChangedPayload{"zip64", 0},  // sizes in the extra field
                                           ChangedPayload{"zip64", 1},  // 8-byte descriptor sizes
                                           ChangedPayload{"zip64", 3},  // 8 bytes without ZIP64 header sizes
                                           ChangedPayload{"zip64", 4},  // 4 bytes with them
                                           ChangedPayload{"zip64", 5},  // stored, 8 bytes without them
                                           ChangedPayload{"png", 0}, ChangedPayload{"png", 1}, ChangedPayload{"png", 2},
                                           ChangedPayload{"png", 3}, ChangedPayload{"gzip", 0}),
                         [](const auto& info) {
                           return info.param.fixture + "_" + std::to_string(info.param.structure);
                         });

// A deflate stream broken at its first block (block type 3 does not exist):
// the member fails, holding the broken byte; where its end is known from
// elsewhere (sizes in the header, a signed descriptor) the range is exact and
// the members after it are checked, otherwise the list ends with it.
struct BrokenStream {
  std::string fixture;
  std::size_t structure;
  bool end_known;
};
std::ostream& operator<<(std::ostream& os, const BrokenStream& b) { return os << b.fixture << "#" << b.structure; }

class BrokenDeflateStream : public ::testing::TestWithParam<BrokenStream> {};

TEST_P(BrokenDeflateStream, FailsItsMember) {
  const Fixture& f = fixture(GetParam().fixture);
  const std::size_t target = GetParam().structure;
  const Structure& broken = f.structures.at(target);
  ASSERT_TRUE(broken.deflated);
  Bytes changed = f.bytes;
  changed[broken.payload.begin] = 0x07;  // final block, type 3
  const std::vector<FormatCheck> got = format_checks(changed);

  ASSERT_EQ(got.size(), GetParam().end_known ? f.structures.size() : target + 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (i != target) {
      EXPECT_EQ(got[i], f.check(i, true));
    }
  }
  const FormatCheck& c = got[target];
  EXPECT_FALSE(c.passed);
  EXPECT_EQ(c.begin, broken.range.begin);
  if (GetParam().end_known) {
    EXPECT_EQ(c.end, broken.range.end);
  } else {
    EXPECT_GT(c.end, broken.payload.begin);
    EXPECT_LE(c.end, broken.range.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BrokenDeflateStream,
                         ::testing::Values(BrokenStream{"zip", 1, true},    // sizes in the header
                                           BrokenStream{"zip", 4, true},    // signed descriptor
                                           BrokenStream{"zip", 5, false},   // descriptor without signature
                                           BrokenStream{"zip64", 1, true},  // signed 8-byte descriptor
                                           BrokenStream{"zip64", 3, true},  // 8 bytes without ZIP64 header sizes
                                           BrokenStream{"gzip", 1, false}),
                         [](const auto& info) {
                           return info.param.fixture + "_" + std::to_string(info.param.structure);
                         });

// A wrong length leads the parse to right bytes read at a wrong place: here a
// chunk look-alike inside a text chunk. Only the chunk that holds the wrong
// byte is blamed; a pass found there still stands, its bytes being right.
class FoundThroughAWrongLength : public ::testing::TestWithParam<bool> {};

TEST_P(FoundThroughAWrongLength, IsNeverBlamed) {
  const bool lookalike_crc_right = GetParam();
  Writer lookalike;
  lookalike.be32(0).text("fake").be32(lookalike_crc_right ? crc_of(view("fake")) : 0x01020304);
  Writer text;
  text.text("Comment").u8(0).bytes(lookalike.take()).text("!!!!!!!!!!!!!!!!");
  Writer ihdr;
  ihdr.be32(1).be32(1).u8(8).u8(0).u8(0).u8(0).u8(0);
  const Fixture f = PngBuilder().chunk("IHDR", ihdr.take()).chunk("tEXt", text.take()).chunk("IEND", {}).take();
  const std::uint64_t lookalike_at = f.structures[1].payload.begin + 8;

  // IHDR's length, wrong so that IHDR ends where the look-alike begins.
  Bytes changed = f.bytes;
  Writer length;
  length.be32(static_cast<std::uint32_t>(lookalike_at - 8 - 12));
  const Bytes l = length.take();
  std::copy(l.begin(), l.end(), changed.begin() + 8);

  std::vector<FormatCheck> expected{{FormatKind::png_chunk, 8, lookalike_at, false}};
  if (lookalike_crc_right) expected.push_back({FormatKind::png_chunk, lookalike_at, lookalike_at + 12, true});
  EXPECT_EQ(format_checks(changed), expected);
}

INSTANTIATE_TEST_SUITE_P(Png, FoundThroughAWrongLength, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "its_crc_right" : "its_crc_wrong"; });

// A compressed gzip member's end is only where its stream says: changed, it
// fails up to where decoding went, or cannot be placed; it never passes.
TEST(FormatChecks, AChangedCompressedGzipMemberFailsOrEndsTheList) {
  const Fixture& f = fixture("gzip");
  for (const std::size_t target : {std::size_t{1}, std::size_t{2}}) {
    const Range payload = f.structures[target].payload;
    Bytes changed = f.bytes;
    const std::uint64_t at = payload.begin + (payload.end - payload.begin) / 2;
    changed[at] = static_cast<std::uint8_t>(changed[at] ^ 0x20);
    const std::vector<FormatCheck> got = format_checks(changed);
    ASSERT_GE(got.size(), target);
    for (std::size_t i = 0; i < target; ++i) EXPECT_EQ(got[i], f.check(i, true));
    if (got.size() > target) {
      EXPECT_FALSE(got[target].passed);
      EXPECT_EQ(got[target].begin, f.structures[target].range.begin);
      EXPECT_GT(got[target].end, at);
    }
  }
}

// --- garbage -------------------------------------------------------------

TEST(FormatChecks, RandomBytesGiveNothing) {
  EXPECT_TRUE(format_checks({}).empty());
  for (const std::size_t size : {1, 2, 3, 8, 29, 30, 31, 512, 65536}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      EXPECT_TRUE(format_checks(krelgen::random_bytes(seed, size)).empty()) << size << " bytes, seed " << seed;
    }
  }
}

// A real signature (and for some, a plausible first header) then random bytes:
// whatever parses may fail, inside the head, but never passes.
struct GarbageAfter {
  std::string name;
  std::vector<std::uint8_t> prefix;
};
class GarbageAfterASignature : public ::testing::TestWithParam<GarbageAfter> {};

TEST_P(GarbageAfterASignature, NeverPasses) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Bytes head = krelgen::random_bytes(seed, 4096);
    std::copy(GetParam().prefix.begin(), GetParam().prefix.end(), head.begin());
    for (const FormatCheck& c : format_checks(head)) {
      EXPECT_FALSE(c.passed) << "seed " << seed;
      EXPECT_LT(c.begin, c.end);
      EXPECT_LE(c.end, head.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, GarbageAfterASignature,
    ::testing::Values(GarbageAfter{"zip", {'P', 'K', 3, 4}},
                      // stored, 1000 bytes, five-letter name
                      GarbageAfter{"zip_stored", {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 1, 2, 3, 4, 9, 8, 7, 6, 0xE8, 3, 0, 0,
                                                  0xE8, 3, 0, 0, 5, 0, 0, 0}},
                      // deflate, 1000 bytes
                      GarbageAfter{"zip_deflate", {'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 1, 2, 3, 4, 9, 8, 7, 6, 0xE8, 3, 0,
                                                   0, 0xE8, 3, 0, 0, 5, 0, 0, 0}},
                      // deflate with a descriptor
                      GarbageAfter{"zip_descriptor",
                                   {'P', 'K', 3, 4, 20, 0, 8, 0, 8, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0}},
                      GarbageAfter{"png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
                      GarbageAfter{"png_ihdr", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'}},
                      GarbageAfter{"gzip", {0x1F, 0x8B, 8}}, GarbageAfter{"gzip_plain", {0x1F, 0x8B, 8, 0}}),
    [](const auto& info) { return info.param.name; });

// --- bounds --------------------------------------------------------------

struct Bounded {
  std::string name;
  std::function<Fixture()> make;
  FormatLimits limits;
  std::vector<std::pair<std::size_t, bool>> expected;  // structure, passed
};
std::ostream& operator<<(std::ostream& os, const Bounded& b) { return os << b.name; }

ZipEntry zeros_entry(const Zeros& z, Descriptor descriptor = Descriptor::none) {
  return {"zeros.bin", 8, descriptor, z.stream, z.crc, z.size};
}
ZipEntry small_stored() { return zip_entry("after.txt", krelgen::text_bytes(21, 100), 0); }

constexpr FormatLimits one_mib{MiB, std::uint64_t{1} << 30, 100000};

const Bounded bounded_cases[] = {
    {"zip_member_at_the_cap_passes", [] { return build_zip({zeros_entry(zeros_stream(1, 0)), small_stored()}); }, one_mib,
     {{0, true}, {1, true}}},
    {"zip_member_over_the_cap_is_stepped_over",
     [] { return build_zip({zeros_entry(zeros_stream(1, 1)), small_stored()}); }, one_mib, {{1, true}}},
    {"zip_member_with_descriptor_over_the_cap_is_stepped_over",
     [] { return build_zip({zeros_entry(zeros_stream(1, 1), Descriptor::with_signature), small_stored()}); }, one_mib,
     {{1, true}}},
    {"gzip_member_at_the_cap_passes",
     [] { return GzipBuilder().member(zeros_stream(1, 0)).member(krelgen::text_bytes(22, 100), 6).take(); }, one_mib,
     {{0, true}, {1, true}}},
    {"gzip_member_over_the_cap_ends_the_list",
     [] {
       return GzipBuilder()
           .member(krelgen::text_bytes(22, 100), 6)
           .member(zeros_stream(1, 1))
           .member(krelgen::text_bytes(23, 100), 6)
           .take();
     },
     one_mib, {{0, true}}},
    {"spent_budget_ends_the_list",
     [] {
       const Zeros z = zeros_stream(1, 0);
       return build_zip({zeros_entry(z), zeros_entry(z), zeros_entry(z), small_stored()});
     },
     {MiB, 2 * MiB, 100000}, {{0, true}, {1, true}}},
    {"budget_spent_inside_a_member_ends_the_list",
     [] {
       const Zeros z = zeros_stream(1, 0);
       return build_zip({zeros_entry(z), zeros_entry(z), small_stored()});
     },
     {MiB, MiB + MiB / 2, 100000}, {{0, true}}},
    {"structure_limit", png_fixture, {MiB, MiB, 3}, {{0, true}, {1, true}, {2, true}}},
    // With the default limits: members of 4 GiB with their true CRCs and sizes.
    {"zip_4gib_bomb",
     [] {
       ZipEntry bomb = zeros_entry(zeros_stream(4096, 0));
       bomb.zip64 = true;
       return build_zip({bomb, small_stored()});
     },
     {}, {{1, true}}},
    {"gzip_4gib_bomb",
     [] { return GzipBuilder().member(krelgen::text_bytes(24, 100), 6).member(zeros_stream(4096, 0)).take(); }, {},
     {{0, true}}},
    // A header claiming 4 GiB for a few hundred bytes: checked against the data, nothing sized by it.
    {"zip_claiming_4gib",
     [] {
       ZipEntry claim = zip_entry("claim.txt", krelgen::text_bytes(25, 300), 8);
       claim.usize = GiB4;
       claim.zip64 = true;
       return build_zip({claim, small_stored()});
     },
     {}, {{0, false}, {1, true}}},
};

class Bounds : public ::testing::TestWithParam<Bounded> {};

TEST_P(Bounds, HoldWhateverTheDataClaims) {
  const Fixture f = GetParam().make();
  std::vector<FormatCheck> expected;
  for (const auto& [index, passed] : GetParam().expected) expected.push_back(f.check(index, passed));
  EXPECT_EQ(format_checks(f.bytes, GetParam().limits), expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, Bounds, ::testing::ValuesIn(bounded_cases),
                         [](const auto& info) { return info.param.name; });

TEST(FormatChecks, TheDefaultStructureLimitHolds) {
  PngBuilder png;
  for (int i = 0; i < 100001; ++i) png.chunk("tEXt", {});
  const Fixture f = png.take();
  const std::vector<FormatCheck> got = format_checks(f.bytes);
  ASSERT_EQ(got.size(), FormatLimits{}.structures);
  EXPECT_EQ(got.back(), f.check(got.size() - 1, true));
}

}  // namespace
