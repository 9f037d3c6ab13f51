#include "file_signatures.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

// Encrypted files are random bytes, and the detector trusts any match, so
// every row must be next to impossible for random bytes: a signature of four
// bytes or more at a fixed place (a chance of 2^-32 or less), and for shorter
// or common ones the structure that follows them.

#include "byte_fields.hpp"
#include "dadadev/ascii.hpp"
#include "format_magic.hpp"

namespace dadadev::detail {
namespace {

using namespace std::string_view_literals;

using Check = bool (*)(ByteView head) noexcept;

struct Signature {
  std::string_view name;
  std::size_t offset;      // where `magic` stands
  std::string_view magic;  // may be empty when `check` does all the work
  Check check;             // the structure behind the magic; null when the magic is enough
  std::span<const std::string_view> extensions;
};

// --- Reading the head -------------------------------------------------------

// Integers read 0 past the end (byte_fields.hpp); the checks test the
// lengths they need first.

constexpr bool all_zero(ByteView h, std::uint64_t offset, std::uint64_t length) noexcept {
  if (!fits(h, offset, length)) return false;
  for (std::uint64_t i = 0; i < length; ++i)
    if (byte_at(h, offset + i) != 0) return false;
  return true;
}

constexpr bool printable(ByteView h, std::uint64_t offset, std::uint64_t length) noexcept {
  if (!fits(h, offset, length)) return false;
  for (std::uint64_t i = 0; i < length; ++i)
    if (byte_at(h, offset + i) < 0x20 || byte_at(h, offset + i) > 0x7E) return false;
  return true;
}

constexpr bool is_digit(std::uint32_t c) noexcept { return c >= '0' && c <= '9'; }

template <std::size_t N>
constexpr bool one_of(std::uint32_t value, const std::uint32_t (&set)[N]) noexcept {
  return std::find(set, set + N, value) != set + N;
}

// --- Pictures ---------------------------------------------------------------

// IHDR comes first, 13 bytes long, with a size and valid coding fields.
bool png(ByteView h) noexcept {
  if (!fits(h, 0, 29) || be32(h, 8) != 13 || !holds_at(h, 12, "IHDR"sv)) return false;
  constexpr std::uint32_t depths[] = {1, 2, 4, 8, 16};
  constexpr std::uint32_t colour_types[] = {0, 2, 3, 4, 6};
  return be32(h, 16) != 0 && be32(h, 20) != 0 && one_of(h[24], depths) && one_of(h[25], colour_types) &&
         h[26] == 0 && h[27] == 0 && h[28] <= 1;
}

constexpr bool jpeg_marker(std::uint32_t m) noexcept {
  // Anything that may stand before the image data: SOFn, DHT, DAC, DQT, DRI,
  // APPn, COM, ...; not SOI, EOI or the restart markers.
  return (m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE);
}

enum class Content { unknown, valid, invalid };

// Segments whose content can be checked: an identifier, or a length that
// follows from the fields.
Content jpeg_content(ByteView h, std::uint64_t at, std::uint32_t marker, std::uint32_t length) noexcept {
  const std::uint64_t body = at + 4;
  const std::uint64_t end = at + 2 + length;
  const auto identified = [](bool known) { return known ? Content::valid : Content::unknown; };
  switch (marker) {
    case 0xE0:
      return identified(holds_at(h, body, "JFIF\0"sv) || holds_at(h, body, "JFXX\0"sv) || holds_at(h, body, "AVI1"sv));
    case 0xE1:
      return identified(holds_at(h, body, "Exif\0"sv) || holds_at(h, body, "http://ns.adobe.com/"sv));
    case 0xE2:
      return identified(holds_at(h, body, "ICC_PROFILE\0"sv) || holds_at(h, body, "MPF\0"sv) ||
                        holds_at(h, body, "FPXR\0"sv));
    case 0xED:
      return identified(holds_at(h, body, "Photoshop 3.0\0"sv));
    case 0xEE:
      return identified(holds_at(h, body, "Adobe"sv));
    case 0xDB: {  // DQT: tables of 64 bytes or 64 words, each after a precision/id byte
      std::uint64_t q = body;
      while (q < end) {
        if (!fits(h, q, 1)) return Content::unknown;
        const std::uint32_t pq = byte_at(h, q) >> 4;
        const std::uint32_t tq = byte_at(h, q) & 0x0F;
        if (pq > 1 || tq > 3) return Content::invalid;
        q += 1 + (pq == 1 ? 128 : 64);
      }
      return q == end && end > body ? Content::valid : Content::invalid;
    }
    case 0xC4: {  // DHT: class/id byte, 16 counts, then as many symbols as counted
      std::uint64_t t = body;
      while (t < end) {
        if (!fits(h, t, 17)) return Content::unknown;
        if ((byte_at(h, t) >> 4) > 1 || (byte_at(h, t) & 0x0F) > 3) return Content::invalid;
        std::uint64_t symbols = 0;
        for (std::uint64_t i = 1; i <= 16; ++i) symbols += byte_at(h, t + i);
        t += 17 + symbols;
      }
      return t == end && end > body ? Content::valid : Content::invalid;
    }
    case 0xDD:  // DRI
      return length == 4 ? Content::valid : Content::invalid;
    case 0xC0: case 0xC1: case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7:
    case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF: {  // SOFn
      if (!fits(h, body, 6)) return Content::unknown;
      const std::uint32_t precision = byte_at(h, body);
      const std::uint32_t components = byte_at(h, body + 5);
      return precision >= 2 && precision <= 16 && components >= 1 && length == 8 + 3 * components
                 ? Content::valid
                 : Content::invalid;
    }
    default:
      return Content::unknown;
  }
}

// FF D8 FF is too common to trust: walk the segments from SOI until one whose
// content checks out, every marker on the way valid; the marker after it must
// be valid too when the head holds it.
bool jpeg(ByteView h) noexcept {
  std::uint64_t at = 2;
  bool validated = false;
  while (fits(h, at, 4)) {
    if (byte_at(h, at) != 0xFF || !jpeg_marker(byte_at(h, at + 1))) return false;
    if (validated) return true;
    const std::uint32_t marker = byte_at(h, at + 1);
    const std::uint32_t length = be16(h, at + 2);
    if (marker == 0xDA || length < 2) return false;  // image data before any table that could be checked
    switch (jpeg_content(h, at, marker, length)) {
      case Content::invalid: return false;
      case Content::valid: validated = true; break;
      case Content::unknown: break;
    }
    at += 2 + length;
  }
  return validated;
}

bool gif(ByteView h) noexcept { return fits(h, 0, 6) && (h[4] == '7' || h[4] == '9') && h[5] == 'a'; }

// "BM" alone is far too short: the reserved words, a known info header and
// coherent offsets must follow.
bool bmp(ByteView h) noexcept {
  if (!fits(h, 0, 26) || le32(h, 6) != 0) return false;
  const std::uint32_t file_size = le32(h, 2);
  const std::uint32_t pixels_at = le32(h, 10);
  const std::uint32_t info_size = le32(h, 14);
  std::uint32_t planes = 0, bits = 0;
  if (info_size == 12) {  // OS/2 core header
    planes = le16(h, 22);
    bits = le16(h, 24);
    constexpr std::uint32_t core_bits[] = {1, 4, 8, 24};
    if (!one_of(bits, core_bits)) return false;
  } else {
    constexpr std::uint32_t info_sizes[] = {40, 52, 56, 64, 108, 124};
    constexpr std::uint32_t info_bits[] = {0, 1, 2, 4, 8, 16, 24, 32, 64};
    if (!one_of(info_size, info_sizes) || !fits(h, 0, 34)) return false;
    planes = le16(h, 26);
    bits = le16(h, 28);
    if (!one_of(bits, info_bits) || le32(h, 30) > 13) return false;
  }
  return planes == 1 && pixels_at >= 14 + info_size && (file_size == 0 || file_size >= pixels_at);
}

// Classic TIFF ("II*\0", "MM\0*") and BigTIFF ("II+\0", "MM\0+"). When the
// first directory lies within the head, its entries must have known types.
bool tiff(ByteView h) noexcept {
  const bool little = holds_at(h, 0, "II"sv);
  if (!little && !holds_at(h, 0, "MM"sv)) return false;
  const auto u16 = [&](std::uint64_t o) { return little ? le16(h, o) : be16(h, o); };
  const auto u32 = [&](std::uint64_t o) { return little ? le32(h, o) : be32(h, o); };
  if (!fits(h, 0, 8)) return false;
  if (u16(2) == 43) {  // BigTIFF: 8-byte offsets
    if (!fits(h, 0, 16) || u16(4) != 8 || u16(6) != 0) return false;
    const std::uint64_t first = little ? le64(h, 8) : (std::uint64_t{be32(h, 8)} << 32 | be32(h, 12));
    return first >= 16;
  }
  if (u16(2) != 42) return false;
  const std::uint32_t first = u32(4);
  if (first < 8) return false;
  if (!fits(h, first, 2)) return true;  // directory at the end of the file
  const std::uint32_t entries = u16(first);
  if (entries == 0) return false;
  for (std::uint32_t i = 0; i < entries && fits(h, first + 2 + 12 * std::uint64_t{i}, 12); ++i) {
    const std::uint32_t type = u16(first + 2 + 12 * std::uint64_t{i} + 2);
    if (type == 0 || type > 18) return false;
  }
  return true;
}

bool jpeg_xr(ByteView h) noexcept { return fits(h, 0, 8) && le32(h, 4) >= 8; }

bool riff(ByteView h) noexcept { return holds_at(h, 0, "RIFF"sv) && le32(h, 4) >= 4; }
bool riff_or_rf64(ByteView h) noexcept { return riff(h) || holds_at(h, 0, "RF64"sv); }

bool webp(ByteView h) noexcept {
  return riff(h) && (holds_at(h, 12, "VP8 "sv) || holds_at(h, 12, "VP8L"sv) || holds_at(h, 12, "VP8X"sv));
}

// Icon and cursor directories: a plausible count and entries, each pointing
// past the directory to a bitmap info header or a PNG picture.
bool icon_directory(ByteView h, bool cursor) noexcept {
  const std::uint32_t count = le16(h, 4);
  const std::uint32_t directory_end = 6 + 16 * count;
  if (count == 0 || count > 255 || !fits(h, 0, directory_end)) return false;
  constexpr std::uint32_t icon_bits[] = {0, 1, 2, 4, 8, 16, 24, 32};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t e = 6 + 16 * i;
    if (h[e + 3] != 0 && h[e + 3] != 0xFF) return false;
    const std::uint32_t a = le16(h, e + 4);
    const std::uint32_t b = le16(h, e + 6);
    if (cursor ? (a > 256 || b > 256) : (a > 1 || !one_of(b, icon_bits))) return false;  // hot spot, or planes and bits
    const std::uint32_t size = le32(h, e + 8);
    const std::uint32_t at = le32(h, e + 12);
    if (size < 40 || at < directory_end) return false;
    if (fits(h, at, 8)) {
      const std::uint32_t info = le32(h, at);
      if (info != 40 && info != 108 && info != 124 && !holds_at(h, at, magic::kPng)) return false;
    }
  }
  return true;
}
bool ico(ByteView h) noexcept { return icon_directory(h, false); }
bool cur(ByteView h) noexcept { return icon_directory(h, true); }

bool psd(ByteView h) noexcept {
  constexpr std::uint32_t depths[] = {1, 8, 16, 32};
  constexpr std::uint32_t modes[] = {0, 1, 2, 3, 4, 7, 8, 9};
  const std::uint32_t version = be16(h, 4);
  const std::uint32_t channels = be16(h, 12);
  return fits(h, 0, 26) && (version == 1 || version == 2) && all_zero(h, 6, 6) && channels >= 1 &&
         channels <= 56 && one_of(be16(h, 22), depths) && one_of(be16(h, 24), modes);
}

bool dds(ByteView h) noexcept { return le32(h, 4) == 124 && fits(h, 0, 80) && le32(h, 76) == 32; }

// Enhanced metafile: the header record first, with its " EMF" signature.
bool emf(ByteView h) noexcept { return le32(h, 0) == 1 && le32(h, 4) >= 88 && holds_at(h, 40, " EMF"sv); }

// Windows metafile, plain or behind the 22-byte placeable header.
bool wmf_header(ByteView h, std::uint64_t at) noexcept {
  const std::uint32_t type = le16(h, at);
  const std::uint32_t version = le16(h, at + 4);
  return fits(h, at, 18) && (type == 1 || type == 2) && le16(h, at + 2) == 9 &&
         (version == 0x0100 || version == 0x0300);
}
bool wmf(ByteView h) noexcept {
  if (holds_at(h, 0, "\xD7\xCD\xC6\x9A"sv)) return le16(h, 4) == 0 && wmf_header(h, 22);
  return wmf_header(h, 0);
}

// JPEG 2000 codestream: SIZ's length follows from its component count.
bool j2k(ByteView h) noexcept { return fits(h, 0, 42) && be16(h, 40) >= 1 && be16(h, 4) == 38 + 3 * be16(h, 40); }

// --- Audio and video --------------------------------------------------------

bool id3v2(ByteView h) noexcept {
  return holds_at(h, 0, "ID3"sv) && fits(h, 0, 10) && h[3] >= 2 && h[3] <= 4 && h[4] != 0xFF && (h[5] & 0x0F) == 0 &&
         h[6] < 0x80 && h[7] < 0x80 && h[8] < 0x80 && h[9] < 0x80;
}

struct MpegFrame {
  std::uint32_t fixed;  // the fields every frame of a stream repeats
  std::uint32_t length;
};

// An MPEG audio layer III frame header at `at`, or a length of 0.
MpegFrame mp3_frame(ByteView h, std::uint64_t at) noexcept {
  constexpr std::uint32_t mpeg1_kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  constexpr std::uint32_t mpeg2_kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  constexpr std::uint32_t rates[] = {44100, 48000, 32000, 0};
  if (!fits(h, at, 4) || byte_at(h, at) != 0xFF) return {};
  const std::uint32_t b1 = byte_at(h, at + 1), b2 = byte_at(h, at + 2), b3 = byte_at(h, at + 3);
  const std::uint32_t version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  if ((b1 & 0xE0) != 0xE0 || version == 1 || ((b1 >> 1) & 3) != 1 || (b3 & 3) == 2) return {};
  const std::uint32_t kbps = (version == 3 ? mpeg1_kbps : mpeg2_kbps)[b2 >> 4];
  const std::uint32_t rate = rates[(b2 >> 2) & 3] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (kbps == 0 || rate == 0) return {};  // free format or reserved
  const std::uint32_t length = (version == 3 ? 144000 : 72000) * kbps / rate + ((b2 >> 1) & 1);
  return {b1 << 8 | (b2 & 0x0C), length};
}

// An ID3v2 tag, or frames that chain: two headers at least, a third when the
// head holds it, all of one stream.
bool mp3(ByteView h) noexcept {
  if (id3v2(h)) return true;
  const MpegFrame first = mp3_frame(h, 0);
  if (first.length == 0) return false;
  const MpegFrame second = mp3_frame(h, first.length);
  if (second.length == 0 || second.fixed != first.fixed) return false;
  const std::uint64_t third_at = std::uint64_t{first.length} + second.length;
  if (!fits(h, third_at, 4)) return true;
  const MpegFrame third = mp3_frame(h, third_at);
  return third.length != 0 && third.fixed == first.fixed;
}

// An AAC ADTS frame header at `at`, or a length of 0.
MpegFrame adts_frame(ByteView h, std::uint64_t at) noexcept {
  if (!fits(h, at, 7) || byte_at(h, at) != 0xFF) return {};
  const std::uint32_t b1 = byte_at(h, at + 1), b2 = byte_at(h, at + 2), b3 = byte_at(h, at + 3);
  if ((b1 & 0xF6) != 0xF0 || ((b2 >> 2) & 0x0F) > 12) return {};  // layer 0; a known sampling rate
  const std::uint32_t length = (b3 & 3) << 11 | byte_at(h, at + 4) << 3 | byte_at(h, at + 5) >> 5;
  if (length < ((b1 & 1) ? 7u : 9u)) return {};
  return {b1 << 16 | (b2 & 0xFD) << 8 | (b3 & 0xF0), length};
}

bool adts(ByteView h) noexcept {
  const MpegFrame first = adts_frame(h, 0);
  if (first.length == 0) return false;
  const MpegFrame second = adts_frame(h, first.length);
  if (second.length == 0 || second.fixed != first.fixed) return false;
  const std::uint64_t third_at = std::uint64_t{first.length} + second.length;
  if (!fits(h, third_at, 7)) return true;
  const MpegFrame third = adts_frame(h, third_at);
  return third.length != 0 && third.fixed == first.fixed;
}

// STREAMINFO, 34 bytes, is always the first metadata block.
bool flac(ByteView h) noexcept { return fits(h, 0, 8) && (h[4] & 0x7F) == 0 && (be32(h, 4) & 0xFFFFFF) == 34; }

bool ogg(ByteView h) noexcept { return fits(h, 0, 6) && h[4] == 0 && (h[5] & 0xF8) == 0; }

// Matroska and WebM share the EBML header; its DocType element names the format.
bool ebml_doc_type(ByteView h, std::string_view type) noexcept {
  const std::uint64_t end = std::min<std::uint64_t>(h.size(), 256);
  for (std::uint64_t at = 4; at + 3 <= end; ++at) {
    if (byte_at(h, at) != 0x42 || byte_at(h, at + 1) != 0x82) continue;
    const auto first = static_cast<std::uint8_t>(byte_at(h, at + 2));
    if (first == 0) continue;
    const int width = std::countl_zero(first) + 1;  // the size is a variable-length integer
    if (!fits(h, at + 2, static_cast<std::uint64_t>(width))) continue;
    std::uint64_t size = first & (0xFFu >> width);
    for (int i = 1; i < width; ++i) size = size << 8 | byte_at(h, at + 2 + static_cast<std::uint64_t>(i));
    const std::uint64_t text = at + 2 + static_cast<std::uint64_t>(width);
    if (size >= type.size() && size <= 64 && holds_at(h, text, type) &&
        all_zero(h, text + type.size(), size - type.size()))
      return true;
  }
  return false;
}
bool matroska(ByteView h) noexcept { return ebml_doc_type(h, "matroska"sv); }
bool webm(ByteView h) noexcept { return ebml_doc_type(h, "webm"sv); }

// ISO base media files (MP4, QuickTime, HEIF, 3GPP, ...) open with an ftyp
// box: a major brand, a minor version and the compatible brands. A file is of
// every family whose brand it lists.
bool ftyp_brand(ByteView h, bool (*wanted)(std::string_view brand) noexcept) noexcept {
  const std::uint32_t size = be32(h, 0);
  if (!holds_at(h, 4, "ftyp"sv) || size < 16 || size > 4096 || size % 4 != 0 || !fits(h, 0, size) ||
      !printable(h, 8, 4))
    return false;
  const auto brand = [&](std::uint64_t at) {
    return std::string_view(reinterpret_cast<const char*>(h.data()) + at, 4);
  };
  if (wanted(brand(8))) return true;
  for (std::uint64_t at = 16; at < size; at += 4)
    if (wanted(brand(at))) return true;
  return false;
}

template <std::size_t N>
constexpr bool brand_in(std::string_view brand, const std::string_view (&set)[N]) noexcept {
  return std::find(set, set + N, brand) != set + N;
}

bool mp4_brand(std::string_view b) noexcept {
  constexpr std::string_view brands[] = {"mp41"sv, "mp42"sv, "mp71"sv, "avc1"sv, "dash"sv, "M4V "sv, "M4VH"sv,
                                         "M4VP"sv, "mmp4"sv, "MSNV"sv, "XAVC"sv, "f4v "sv, "NDAS"sv};
  return b.starts_with("iso"sv) || brand_in(b, brands);
}
bool m4a_brand(std::string_view b) noexcept {
  constexpr std::string_view brands[] = {"M4A "sv, "M4B "sv, "M4P "sv, "F4A "sv, "F4B "sv};
  return brand_in(b, brands);
}
bool qt_brand(std::string_view b) noexcept { return b == "qt  "sv; }
bool heic_brand(std::string_view b) noexcept {
  constexpr std::string_view brands[] = {"heic"sv, "heix"sv, "hevc"sv, "hevx"sv,
                                         "heim"sv, "heis"sv, "hevm"sv, "hevs"sv};
  return brand_in(b, brands);
}
bool heif_brand(std::string_view b) noexcept { return b == "mif1"sv || b == "msf1"sv; }
bool avif_brand(std::string_view b) noexcept { return b == "avif"sv || b == "avis"sv; }
bool gpp3_brand(std::string_view b) noexcept {
  return b.starts_with("3gp"sv) || b.starts_with("3gg"sv) || b.starts_with("3gs"sv) || b.starts_with("3ge"sv) ||
         b.starts_with("3gr"sv);
}
bool gpp3_2_brand(std::string_view b) noexcept { return b.starts_with("3g2"sv); }
bool cr3_brand(std::string_view b) noexcept { return b == "crx "sv; }

bool mp4(ByteView h) noexcept { return ftyp_brand(h, mp4_brand); }
bool m4a(ByteView h) noexcept { return ftyp_brand(h, m4a_brand); }
bool avif(ByteView h) noexcept { return ftyp_brand(h, avif_brand); }
// The generic HEIF brands stand in AVIF files too; there they say nothing more.
bool heif(ByteView h) noexcept { return ftyp_brand(h, heic_brand) || (ftyp_brand(h, heif_brand) && !avif(h)); }
bool gpp3(ByteView h) noexcept { return ftyp_brand(h, gpp3_brand); }
bool gpp3_2(ByteView h) noexcept { return ftyp_brand(h, gpp3_2_brand); }
bool cr3(ByteView h) noexcept { return ftyp_brand(h, cr3_brand); }

// QuickTime movies from before ftyp open straight with a top-level atom.
bool quicktime(ByteView h) noexcept {
  if (holds_at(h, 4, "ftyp"sv)) return ftyp_brand(h, qt_brand);
  const std::uint32_t size = be32(h, 0);
  if (holds_at(h, 4, "moov"sv))
    return size >= 16 && (holds_at(h, 12, "mvhd"sv) || holds_at(h, 12, "cmov"sv) || holds_at(h, 12, "prfl"sv));
  if (holds_at(h, 4, "wide"sv)) return size == 8 && holds_at(h, 12, "mdat"sv);
  if (holds_at(h, 4, "pnot"sv)) return size == 20 && holds_at(h, 14, "PICT"sv);
  if (holds_at(h, 4, "mdat"sv)) return size >= 8 || size == 0 || (size == 1 && fits(h, 0, 16) && be32(h, 12) >= 16);
  if (holds_at(h, 4, "free"sv) || holds_at(h, 4, "skip"sv)) {
    constexpr std::string_view next[] = {"moov"sv, "mdat"sv, "wide"sv, "free"sv, "skip"sv, "pnot"sv};
    return size >= 8 && std::any_of(std::begin(next), std::end(next), [&](std::string_view atom) {
             return holds_at(h, std::uint64_t{size} + 4, atom);
           });
  }
  return false;
}

bool riff_or_aiff(ByteView h) noexcept { return holds_at(h, 8, "AIFF"sv) || holds_at(h, 8, "AIFC"sv); }

bool amr(ByteView h) noexcept { return holds_at(h, 5, "\n"sv) || holds_at(h, 5, "-WB\n"sv); }

bool flv(ByteView h) noexcept { return fits(h, 0, 9) && (h[4] & 0xFA) == 0 && be32(h, 5) == 9; }

bool midi(ByteView h) noexcept { return be32(h, 4) == 6 && fits(h, 0, 10) && be16(h, 8) <= 2; }

// MPEG program stream: the pack header's marker bits, then the next start code.
bool mpeg_ps(ByteView h) noexcept {
  if (!fits(h, 0, 14)) return false;
  std::uint64_t next = 0;
  if ((h[4] & 0xC4) == 0x44) {  // MPEG-2
    if (!(h[6] & 0x04) || !(h[8] & 0x04) || !(h[9] & 0x01) || (h[12] & 0x03) != 0x03) return false;
    next = 14 + (h[13] & 0x07);
  } else if ((h[4] & 0xF1) == 0x21) {  // MPEG-1
    if (!(h[6] & 0x01) || !(h[8] & 0x01) || !(h[9] & 0x80) || !(h[11] & 0x01)) return false;
    next = 12;
  } else {
    return false;
  }
  return holds_at(h, next, "\0\0\x01"sv) && byte_at(h, next + 3) >= 0xB9 && fits(h, next, 4);
}

// Transport streams: a sync byte at the start of every packet in the head,
// five packets at least.
bool packets(ByteView h, std::uint64_t first, std::uint64_t stride) noexcept {
  if (!fits(h, first + 4 * stride, 1)) return false;
  for (std::uint64_t at = first; at < h.size(); at += stride)
    if (byte_at(h, at) != 0x47) return false;
  return true;
}
bool mpeg_ts(ByteView h) noexcept { return packets(h, 0, 188); }
bool m2ts(ByteView h) noexcept { return packets(h, 4, 192); }

// --- Archives ---------------------------------------------------------------

constexpr std::uint32_t kZipMethods[] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 14, 18, 19, 20, 93, 94, 95, 96, 97, 98, 99};

bool zip_local_header(ByteView h, std::uint64_t at) noexcept {
  return holds_at(h, at, magic::kZipLocalHeader) && fits(h, at, 30) && (le16(h, at + 4) & 0xFF) <= 63 &&
         one_of(le16(h, at + 8), kZipMethods) && le16(h, at + 26) != 0;
}

// A first entry, an empty archive, or a split archive's marker before the first entry.
bool zip(ByteView h) noexcept {
  if (zip_local_header(h, 0)) return true;
  if (holds_at(h, 0, "PK\x05\x06"sv)) return all_zero(h, 4, 16) && fits(h, 0, 22 + std::uint64_t{le16(h, 20)});
  return (holds_at(h, 0, magic::kZipDescriptor) || holds_at(h, 0, "PK00"sv)) && zip_local_header(h, 4);
}

bool seven_zip(ByteView h) noexcept { return fits(h, 0, 8) && h[6] == 0; }

bool rar4(ByteView h) noexcept { return byte_at(h, 9) == 0x73 && fits(h, 0, 10); }  // main archive header first

bool rar5(ByteView h) noexcept {
  // After the CRC: the header size as a variable-length integer, then the
  // type of the first header: the main one, or the encryption header.
  std::uint64_t at = 12;
  while (at < 15 && (byte_at(h, at) & 0x80)) ++at;
  const std::uint32_t type = byte_at(h, at + 1);
  return fits(h, 0, at + 2) && (type == 1 || type == 4);
}

bool gzip(ByteView h) noexcept {
  return fits(h, 0, 10) && (h[3] & 0xE0) == 0 && (h[8] == 0 || h[8] == 2 || h[8] == 4) && (h[9] <= 13 || h[9] == 255);
}

bool bzip2(ByteView h) noexcept {
  return h.size() > 3 && h[3] >= '1' && h[3] <= '9' &&
         // a block, or an empty stream's end
         (holds_at(h, 4, "1AY&SY"sv) || holds_at(h, 4, "\x17\x72\x45\x38\x50\x90"sv));
}

bool xz(ByteView h) noexcept {
  constexpr std::uint32_t checks[] = {0x00, 0x01, 0x04, 0x0A};
  return fits(h, 0, 8) && h[6] == 0 && one_of(h[7], checks);
}

bool zstd(ByteView h) noexcept { return fits(h, 0, 5) && (h[4] & 0x08) == 0; }

bool lz4(ByteView h) noexcept {
  return fits(h, 0, 6) && (h[4] >> 6) == 1 && (h[4] & 0x02) == 0 && (h[5] & 0x8F) == 0 && ((h[5] >> 4) & 7) >= 4;
}

bool lzip(ByteView h) noexcept { return fits(h, 0, 6) && h[4] <= 1 && (h[5] & 0x1F) >= 12 && (h[5] & 0x1F) <= 29; }

bool cab(ByteView h) noexcept {
  return fits(h, 0, 36) && le32(h, 4) == 0 && le32(h, 8) >= 36 && le32(h, 12) == 0 && le32(h, 20) == 0 &&
         h[24] == 3 && h[25] == 1;
}

// The header checksum: octal digits after optional spaces, ended by NUL or
// space, equal to the sum of the header's bytes with the field read as spaces
// (some old writers summed signed bytes).
bool tar_checksum(ByteView h) noexcept {
  std::uint64_t at = 148;
  while (at < 156 && h[at] == ' ') ++at;
  std::int64_t stored = 0;
  const std::uint64_t digits_from = at;
  while (at < 156 && h[at] >= '0' && h[at] <= '7') stored = stored * 8 + (h[at++] - '0');
  if (at == digits_from) return false;
  for (; at < 156; ++at)
    if (h[at] != 0 && h[at] != ' ') return false;
  std::int64_t unsigned_sum = 0, signed_sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    const std::uint8_t b = (i >= 148 && i < 156) ? std::uint8_t{' '} : h[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

bool tar(ByteView h) noexcept {
  if (!fits(h, 0, 512)) return false;
  if (holds_at(h, 257, "ustar"sv) && (h[262] == 0 || h[262] == ' ')) return true;
  return h[0] != 0 && tar_checksum(h);
}

bool rpm(ByteView h) noexcept { return fits(h, 0, 6) && (h[4] == 3 || h[4] == 4); }

bool wim(ByteView h) noexcept { return le32(h, 8) == 208 && fits(h, 0, 12); }

// --- Programs ---------------------------------------------------------------

// The fields of an MZ header as linkers write them for Windows programs: a
// small DOS image whose header holds the relocation table, the main program
// (overlay 0), and the new header past the DOS header.
bool dos_header(ByteView h) noexcept {
  const std::uint32_t last_page = le16(h, 2), pages = le16(h, 4), paragraphs = le16(h, 8);
  const std::uint32_t relocations = le16(h, 0x18), overlay = le16(h, 0x1A), new_header = le32(h, 0x3C);
  return fits(h, 0, 0x40) && last_page < 512 && pages >= 1 && pages <= 2048 && paragraphs >= 4 &&
         paragraphs <= pages * 32 && relocations >= 0x1C && relocations <= 0x100 && relocations <= paragraphs * 16 &&
         overlay == 0 && new_header >= 0x40 && new_header < 0x10000000;
}

// "MZ" says little: the new header's signature must stand where e_lfanew
// points, with a known optional header after a PE one. When it points past
// the head, which a large DOS stub can do, only the DOS header can be judged.
bool mz(ByteView h) noexcept {
  if (!fits(h, 0, 0x40)) return false;
  const std::uint32_t new_header = le32(h, 0x3C);
  if (!fits(h, new_header, 4)) return dos_header(h);
  if (holds_at(h, new_header, magic::kPe)) {
    const std::uint64_t optional = std::uint64_t{new_header} + 24;
    const std::uint32_t kind = le16(h, optional);
    return !fits(h, optional, 2) || kind == magic::kPe32 || kind == magic::kPe32Plus || kind == 0x107;
  }
  // 16-bit and virtual-device programs.
  return (holds_at(h, new_header, "NE"sv) || holds_at(h, new_header, "LE"sv) || holds_at(h, new_header, "LX"sv)) &&
         dos_header(h);
}

bool elf(ByteView h) noexcept {
  return fits(h, 0, 7) && (h[4] == 1 || h[4] == 2) && (h[5] == 1 || h[5] == 2) && h[6] == 1;  // class, order, version
}

constexpr bool mach_cpu(std::uint32_t cpu) noexcept {
  constexpr std::uint32_t families[] = {7, 12, 18};  // x86, ARM, PowerPC
  return (cpu >> 24) <= 2 && one_of(cpu & 0x00FFFFFF, families);
}

bool mach_o(ByteView h) noexcept {
  const bool big = holds_at(h, 0, "\xFE\xED\xFA\xCE"sv) || holds_at(h, 0, "\xFE\xED\xFA\xCF"sv);
  const bool little = holds_at(h, 0, "\xCE\xFA\xED\xFE"sv) || holds_at(h, 0, "\xCF\xFA\xED\xFE"sv);
  if ((!big && !little) || !fits(h, 0, 16)) return false;
  const std::uint32_t file_type = big ? be32(h, 12) : le32(h, 12);
  return mach_cpu(big ? be32(h, 4) : le32(h, 4)) && file_type >= 1 && file_type <= 12;
}

// CA FE BA BE opens both universal Mach-O binaries and Java classes: a
// universal binary counts its architectures (few), a class gives its version
// (45 and up).
bool mach_o_universal(ByteView h) noexcept {
  const std::uint32_t architectures = be32(h, 4);
  return fits(h, 0, 12) && architectures >= 1 && architectures <= 30 && mach_cpu(be32(h, 8));
}

bool java_class(ByteView h) noexcept {
  const std::uint32_t minor = be16(h, 4), major = be16(h, 6);
  return fits(h, 0, 8) && (minor == 0 || minor == 3 || minor == 0xFFFF) && major >= 45 && major <= 80;
}

bool dex(ByteView h) noexcept {
  return fits(h, 0, 8) && is_digit(h[4]) && is_digit(h[5]) && is_digit(h[6]) && h[7] == 0;
}

// --- Documents, databases and the rest --------------------------------------

bool ole2(ByteView h) noexcept {
  const std::uint32_t major = le16(h, 0x1A), sector_shift = le16(h, 0x1E);
  return fits(h, 0, 0x22) && le16(h, 0x1C) == 0xFFFE && le16(h, 0x20) == 6 &&
         ((major == 3 && sector_shift == 9) || (major == 4 && sector_shift == 12));
}

// Junk may precede the header, up to 1024 bytes in.
bool pdf(ByteView h) noexcept {
  const ByteView window = h.first(std::min<std::size_t>(h.size(), 1024 + 8));
  for (auto it = std::find(window.begin(), window.end(), std::uint8_t{'%'}); it != window.end();
       it = std::find(it + 1, window.end(), std::uint8_t{'%'})) {
    const auto at = static_cast<std::uint64_t>(it - window.begin());
    if (holds_at(window, at, "%PDF-"sv) && fits(window, at, 8) && is_digit(window[at + 5]) && window[at + 6] == '.' &&
        is_digit(window[at + 7]))
      return true;
  }
  return false;
}

bool chm(ByteView h) noexcept {
  return fits(h, 0, 12) && ((le32(h, 4) == 3 && le32(h, 8) == 0x60) || (le32(h, 4) == 2 && le32(h, 8) == 0x58));
}

bool eps_binary(ByteView h) noexcept { return fits(h, 0, 12) && le32(h, 4) >= 30 && le32(h, 8) != 0; }

bool djvu(ByteView h) noexcept {
  return holds_at(h, 12, "DJVU"sv) || holds_at(h, 12, "DJVM"sv) || holds_at(h, 12, "DJVI"sv);
}

bool dwg(ByteView h) noexcept { return fits(h, 0, 6) && is_digit(h[4]) && is_digit(h[5]); }

bool sqlite(ByteView h) noexcept {
  const std::uint32_t page = be16(h, 16);
  return fits(h, 0, 18) && (page == 1 || (page >= 512 && std::has_single_bit(page)));
}

bool ese(ByteView h) noexcept { return le32(h, 8) == magic::kEseFormatVersion && fits(h, 0, 12); }

bool pst(ByteView h) noexcept { return holds_at(h, 8, "SM"sv); }

bool registry_hive(ByteView h) noexcept {
  return fits(h, 0, 36) && le32(h, 20) == 1 && le32(h, 24) <= 6 && le32(h, 28) <= 6 && le32(h, 32) == 1;
}

bool evtx(ByteView h) noexcept { return fits(h, 0, 40) && le32(h, 32) == 128 && le16(h, 38) == 3; }

bool vhd(ByteView h) noexcept { return be32(h, 12) == 0x00010000 && fits(h, 0, 16); }

bool vmdk(ByteView h) noexcept {
  if (holds_at(h, 0, "KDMV"sv)) return fits(h, 0, 8) && le32(h, 4) >= 1 && le32(h, 4) <= 3;
  return holds_at(h, 0, "# Disk DescriptorFile"sv);
}

bool qcow(ByteView h) noexcept { return fits(h, 0, 8) && be32(h, 4) >= 1 && be32(h, 4) <= 3; }

// sfnt fonts: the table directory's search fields follow from the table count.
bool sfnt_directory(ByteView h) noexcept {
  const std::uint32_t tables = be16(h, 4);
  if (!fits(h, 0, 12) || tables == 0 || tables > 64) return false;
  const std::uint32_t power = std::bit_floor(tables);
  const auto log2 = static_cast<std::uint32_t>(std::countr_zero(power));
  return be16(h, 6) == 16 * power && be16(h, 8) == log2 && be16(h, 10) == 16 * tables - 16 * power;
}
bool truetype(ByteView h) noexcept {
  return (holds_at(h, 0, "\x00\x01\x00\x00"sv) || holds_at(h, 0, "true"sv)) && sfnt_directory(h);
}

bool ttc(ByteView h) noexcept {
  const std::uint32_t version = be32(h, 4), fonts = be32(h, 8);
  return fits(h, 0, 12) && (version == 0x00010000 || version == 0x00020000) && fonts >= 1 && fonts <= 256;
}

bool woff(ByteView h) noexcept {
  return holds_at(h, 4, "\x00\x01\x00\x00"sv) || holds_at(h, 4, "OTTO"sv) || holds_at(h, 4, "true"sv);
}

// --- The table --------------------------------------------------------------

constexpr std::string_view kPng[] = {".png", ".apng"};
constexpr std::string_view kJpeg[] = {".jpg", ".jpeg", ".jpe", ".jfif"};
constexpr std::string_view kGif[] = {".gif"};
constexpr std::string_view kBmp[] = {".bmp", ".dib"};
constexpr std::string_view kTiff[] = {".tif", ".tiff", ".dng", ".cr2", ".nef", ".nrw", ".arw", ".pef", ".srw"};
constexpr std::string_view kJpegXr[] = {".jxr", ".wdp", ".hdp"};
constexpr std::string_view kWebp[] = {".webp"};
constexpr std::string_view kHeif[] = {".heic", ".heif", ".hif"};
constexpr std::string_view kAvif[] = {".avif"};
constexpr std::string_view kIco[] = {".ico"};
constexpr std::string_view kCur[] = {".cur"};
constexpr std::string_view kAni[] = {".ani"};
constexpr std::string_view kPsd[] = {".psd", ".psb"};
constexpr std::string_view kDds[] = {".dds"};
constexpr std::string_view kEmf[] = {".emf"};
constexpr std::string_view kWmf[] = {".wmf"};
constexpr std::string_view kJp2[] = {".jp2", ".jpx", ".jpf"};
constexpr std::string_view kJ2k[] = {".j2k", ".j2c", ".jpc"};
constexpr std::string_view kJxl[] = {".jxl"};
constexpr std::string_view kCr3[] = {".cr3"};

constexpr std::string_view kMp3[] = {".mp3"};
constexpr std::string_view kAac[] = {".aac"};
constexpr std::string_view kMp4[] = {".mp4", ".m4v", ".f4v"};
constexpr std::string_view kM4a[] = {".m4a", ".m4b", ".m4p"};
constexpr std::string_view kMov[] = {".mov", ".qt"};
constexpr std::string_view k3gp[] = {".3gp"};
constexpr std::string_view k3g2[] = {".3g2"};
constexpr std::string_view kWav[] = {".wav"};
constexpr std::string_view kAvi[] = {".avi", ".divx"};
constexpr std::string_view kMatroska[] = {".mkv", ".mka", ".mks", ".mk3d"};
constexpr std::string_view kWebm[] = {".webm"};
constexpr std::string_view kFlac[] = {".flac"};
constexpr std::string_view kOgg[] = {".ogg", ".oga", ".ogv", ".ogx", ".opus", ".spx"};
constexpr std::string_view kAsf[] = {".asf", ".wma", ".wmv"};
constexpr std::string_view kAiff[] = {".aif", ".aiff", ".aifc"};
constexpr std::string_view kMidi[] = {".mid", ".midi"};
constexpr std::string_view kAmr[] = {".amr", ".awb"};
constexpr std::string_view kFlv[] = {".flv"};
constexpr std::string_view kMpegPs[] = {".mpg", ".mpeg", ".vob", ".m2p"};
constexpr std::string_view kMpegTs[] = {".ts", ".m2t"};
constexpr std::string_view kM2ts[] = {".m2ts", ".mts"};

constexpr std::string_view kZip[] = {
    ".zip",  ".zipx", ".docx", ".docm", ".dotx", ".dotm", ".xlsx", ".xlsm", ".xlsb", ".xltx",  ".xltm",
    ".xlam", ".pptx", ".pptm", ".potx", ".potm", ".ppsx", ".ppsm", ".ppam", ".vsdx", ".vsdm",  ".vssx",
    ".vstx", ".odt",  ".ods",  ".odp",  ".odg",  ".odf",  ".odb",  ".ott",  ".ots",  ".otp",   ".otg",
    ".jar",  ".war",  ".ear",  ".apk",  ".aab",  ".epub", ".xps",  ".oxps", ".3mf",  ".appx",  ".appxbundle",
    ".msix", ".msixbundle", ".nupkg", ".vsix", ".kmz", ".cbz", ".xpi", ".whl", ".ipa"};
constexpr std::string_view k7z[] = {".7z"};
constexpr std::string_view kRar[] = {".rar"};
constexpr std::string_view kGzip[] = {".gz", ".tgz", ".svgz", ".emz", ".wmz"};
constexpr std::string_view kBzip2[] = {".bz2", ".tbz2", ".tbz"};
constexpr std::string_view kXz[] = {".xz", ".txz"};
constexpr std::string_view kZstd[] = {".zst", ".tzst"};
constexpr std::string_view kLz4[] = {".lz4"};
constexpr std::string_view kLzip[] = {".lz"};
constexpr std::string_view kCab[] = {".cab", ".msu"};
constexpr std::string_view kTar[] = {".tar", ".ova"};
constexpr std::string_view kAr[] = {".a", ".lib", ".deb"};
constexpr std::string_view kRpm[] = {".rpm"};
constexpr std::string_view kWim[] = {".wim", ".esd", ".swm"};

constexpr std::string_view kMz[] = {".exe", ".dll", ".sys", ".drv", ".ocx", ".cpl", ".scr", ".efi",
                                    ".mui", ".ax",  ".acm", ".com", ".winmd", ".tsp", ".msstyles",
                                    ".pyd", ".node", ".fon"};
constexpr std::string_view kElf[] = {".elf", ".so", ".o", ".ko"};
constexpr std::string_view kMachO[] = {".dylib", ".bundle", ".o"};
constexpr std::string_view kClass[] = {".class"};
constexpr std::string_view kDex[] = {".dex"};
constexpr std::string_view kWasm[] = {".wasm"};

constexpr std::string_view kOle2[] = {".doc", ".dot", ".xls", ".xlt", ".xla", ".ppt", ".pot", ".pps",
                                      ".msi", ".msp", ".msm", ".mst", ".msg", ".oft", ".vsd", ".vss",
                                      ".vst", ".pub", ".mpp", ".wps", ".db"};
constexpr std::string_view kPdf[] = {".pdf", ".ai"};
constexpr std::string_view kRtf[] = {".rtf"};
constexpr std::string_view kOneNote[] = {".one"};
constexpr std::string_view kChm[] = {".chm"};
constexpr std::string_view kPostScript[] = {".ps", ".eps"};
constexpr std::string_view kEps[] = {".eps"};
constexpr std::string_view kMobi[] = {".mobi", ".azw", ".azw3"};
constexpr std::string_view kDjvu[] = {".djvu", ".djv"};
constexpr std::string_view kDwg[] = {".dwg"};

constexpr std::string_view kSqlite[] = {".sqlite", ".sqlite3", ".db", ".db3", ".s3db", ".sl3"};
constexpr std::string_view kMdb[] = {".mdb", ".mde"};
constexpr std::string_view kAccdb[] = {".accdb", ".accde"};
constexpr std::string_view kKdbx[] = {".kdbx"};
constexpr std::string_view kKdb[] = {".kdb"};
constexpr std::string_view kEse[] = {".edb", ".dat"};
constexpr std::string_view kPst[] = {".pst", ".ost"};
constexpr std::string_view kHive[] = {".dat", ".hve"};
constexpr std::string_view kEvtx[] = {".evtx"};

constexpr std::string_view kVhd[] = {".vhd", ".avhd"};
constexpr std::string_view kVhdx[] = {".vhdx", ".avhdx"};
constexpr std::string_view kVmdk[] = {".vmdk"};
constexpr std::string_view kQcow[] = {".qcow2", ".qcow"};
constexpr std::string_view kLnk[] = {".lnk"};

constexpr std::string_view kTtf[] = {".ttf"};
constexpr std::string_view kOtf[] = {".otf"};
constexpr std::string_view kTtc[] = {".ttc"};
constexpr std::string_view kWoff[] = {".woff"};
constexpr std::string_view kWoff2[] = {".woff2"};

constexpr Signature kSignatures[] = {
    // Pictures
    {"PNG", 0, magic::kPng, png, kPng},
    {"JPEG", 0, "\xFF\xD8\xFF"sv, jpeg, kJpeg},
    {"GIF", 0, "GIF8"sv, gif, kGif},
    {"BMP", 0, "BM"sv, bmp, kBmp},
    {"TIFF", 0, ""sv, tiff, kTiff},
    {"JPEG XR", 0, "II\xBC\x01"sv, jpeg_xr, kJpegXr},
    {"WebP", 8, "WEBP"sv, webp, kWebp},
    {"HEIF", 4, "ftyp"sv, heif, kHeif},
    {"AVIF", 4, "ftyp"sv, avif, kAvif},
    {"Icon", 0, "\x00\x00\x01\x00"sv, ico, kIco},
    {"Cursor", 0, "\x00\x00\x02\x00"sv, cur, kCur},
    {"Animated cursor", 8, "ACON"sv, riff, kAni},
    {"Photoshop", 0, "8BPS"sv, psd, kPsd},
    {"DirectDraw surface", 0, "DDS "sv, dds, kDds},
    {"Enhanced metafile", 0, ""sv, emf, kEmf},
    {"Windows metafile", 0, ""sv, wmf, kWmf},
    {"JPEG 2000", 0, "\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A"sv, nullptr, kJp2},
    {"JPEG 2000 codestream", 0, "\xFF\x4F\xFF\x51"sv, j2k, kJ2k},
    {"JPEG XL", 0, "\x00\x00\x00\x0C" "JXL \x0D\x0A\x87\x0A"sv, nullptr, kJxl},
    {"Canon raw 3", 4, "ftyp"sv, cr3, kCr3},
    // Audio and video
    {"MP3", 0, ""sv, mp3, kMp3},
    {"AAC", 0, "\xFF"sv, adts, kAac},
    {"MPEG-4", 4, "ftyp"sv, mp4, kMp4},
    {"MPEG-4 audio", 4, "ftyp"sv, m4a, kM4a},
    {"QuickTime", 0, ""sv, quicktime, kMov},
    {"3GPP", 4, "ftyp"sv, gpp3, k3gp},
    {"3GPP2", 4, "ftyp"sv, gpp3_2, k3g2},
    {"WAVE", 8, "WAVE"sv, riff_or_rf64, kWav},
    {"AVI", 8, "AVI "sv, riff, kAvi},
    {"Matroska", 0, "\x1A\x45\xDF\xA3"sv, matroska, kMatroska},
    {"WebM", 0, "\x1A\x45\xDF\xA3"sv, webm, kWebm},
    {"FLAC", 0, "fLaC"sv, flac, kFlac},
    {"Ogg", 0, "OggS"sv, ogg, kOgg},
    {"ASF", 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv, nullptr, kAsf},
    {"AIFF", 0, "FORM"sv, riff_or_aiff, kAiff},
    {"MIDI", 0, "MThd"sv, midi, kMidi},
    {"AMR", 0, "#!AMR"sv, amr, kAmr},
    {"Flash video", 0, "FLV\x01"sv, flv, kFlv},
    {"MPEG program stream", 0, "\x00\x00\x01\xBA"sv, mpeg_ps, kMpegPs},
    {"MPEG transport stream", 0, "\x47"sv, mpeg_ts, kMpegTs},
    {"MPEG-2 transport stream with time codes", 4, "\x47"sv, m2ts, kM2ts},
    // Archives
    {"ZIP", 0, "PK"sv, zip, kZip},
    {"7-Zip", 0, "7z\xBC\xAF\x27\x1C"sv, seven_zip, k7z},
    {"RAR 4", 0, "Rar!\x1A\x07\x00"sv, rar4, kRar},
    {"RAR 5", 0, "Rar!\x1A\x07\x01\x00"sv, rar5, kRar},
    {"gzip", 0, magic::kGzipDeflate, gzip, kGzip},
    {"bzip2", 0, "BZh"sv, bzip2, kBzip2},
    {"xz", 0, "\xFD" "7zXZ"sv, xz, kXz},
    {"Zstandard", 0, "\x28\xB5\x2F\xFD"sv, zstd, kZstd},
    {"LZ4", 0, "\x04\x22\x4D\x18"sv, lz4, kLz4},
    {"lzip", 0, "LZIP"sv, lzip, kLzip},
    {"Cabinet", 0, "MSCF"sv, cab, kCab},
    {"tar", 0, ""sv, tar, kTar},
    {"ar", 0, "!<arch>\n"sv, nullptr, kAr},
    {"RPM", 0, "\xED\xAB\xEE\xDB"sv, rpm, kRpm},
    {"Windows imaging", 0, "MSWIM\0\0\0"sv, wim, kWim},
    // Programs
    {"Windows program", 0, magic::kMz, mz, kMz},
    {"ELF", 0, "\x7F" "ELF"sv, elf, kElf},
    {"Mach-O", 0, ""sv, mach_o, kMachO},
    {"Mach-O universal", 0, "\xCA\xFE\xBA\xBE"sv, mach_o_universal, kMachO},
    {"Java class", 0, "\xCA\xFE\xBA\xBE"sv, java_class, kClass},
    {"Dalvik executable", 0, "dex\n"sv, dex, kDex},
    {"WebAssembly", 0, "\0asm\x01\0\0\0"sv, nullptr, kWasm},
    // Documents
    {"OLE2 compound file", 0, magic::kCompoundFile, ole2, kOle2},
    {"PDF", 0, ""sv, pdf, kPdf},
    {"RTF", 0, "{\\rtf"sv, nullptr, kRtf},
    {"OneNote", 0, "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3"sv, nullptr, kOneNote},
    {"Compiled help", 0, "ITSF"sv, chm, kChm},
    {"PostScript", 0, "%!PS-Adobe-"sv, nullptr, kPostScript},
    {"EPS with preview", 0, "\xC5\xD0\xD3\xC6"sv, eps_binary, kEps},
    {"Mobipocket", 60, "BOOKMOBI"sv, nullptr, kMobi},
    {"DjVu", 0, "AT&TFORM"sv, djvu, kDjvu},
    {"DWG drawing", 0, "AC10"sv, dwg, kDwg},
    // Databases and mail
    {"SQLite", 0, magic::kSqlite, sqlite, kSqlite},
    {"Access (Jet)", 0, "\x00\x01\x00\x00Standard Jet DB\0"sv, nullptr, kMdb},
    {"Access (ACE)", 0, "\x00\x01\x00\x00Standard ACE DB\0"sv, nullptr, kAccdb},
    {"KeePass 2", 0, "\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5"sv, nullptr, kKdbx},
    {"KeePass 1", 0, "\x03\xD9\xA2\x9A\x65\xFB\x4B\xB5"sv, nullptr, kKdb},
    {"Extensible storage engine", magic::kEseSignatureOffset, magic::kEse, ese, kEse},
    {"Outlook data", 0, magic::kMailStore, pst, kPst},
    {"Registry hive", 0, magic::kRegistryHive, registry_hive, kHive},
    {"Event log", 0, magic::kEventLog, evtx, kEvtx},
    // Disk images
    {"VHD", 0, "conectix"sv, vhd, kVhd},
    {"VHDX", 0, "vhdxfile"sv, nullptr, kVhdx},
    {"VMDK", 0, ""sv, vmdk, kVmdk},
    {"QCOW", 0, "QFI\xFB"sv, qcow, kQcow},
    // Shell links
    {"Shell link", 0, "\x4C\x00\x00\x00\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv, nullptr,
     kLnk},
    // Fonts
    {"TrueType", 0, ""sv, truetype, kTtf},
    {"OpenType", 0, "OTTO"sv, sfnt_directory, kOtf},
    {"TrueType collection", 0, "ttcf"sv, ttc, kTtc},
    {"WOFF", 0, "wOFF"sv, woff, kWoff},
    {"WOFF2", 0, "wOF2"sv, woff, kWoff2},
};

}  // namespace

std::vector<std::string_view> candidate_extensions(ByteView head) {
  std::vector<std::string_view> found;
  for (const Signature& row : kSignatures) {
    if (!holds_at(head, row.offset, row.magic) || (row.check != nullptr && !row.check(head))) continue;
    for (const std::string_view extension : row.extensions)
      if (std::find(found.begin(), found.end(), extension) == found.end()) found.push_back(extension);
  }
  return found;
}

namespace {

// The rows that name each extension (in lower case), in table order: a
// file's type is looked up once, not held against every row.
const std::vector<const Signature*>* rows_naming(std::string_view extension) {
  static const auto index = [] {
    std::unordered_map<std::string, std::vector<const Signature*>> rows;
    for (const Signature& row : kSignatures)
      for (const std::string_view named : row.extensions) {
        std::vector<const Signature*>& list = rows[lower_ascii(named)];
        if (list.empty() || list.back() != &row) list.push_back(&row);
      }
    return rows;
  }();
  const auto found = index.find(lower_ascii(extension));
  return found == index.end() ? nullptr : &found->second;
}

// Extensions that many formats share, the table's among them: a head that
// matches no row of the table says nothing of such a file (tzdb.dat, a
// TypeScript .ts, a DOS .com without a header, an SSH key's .pub).
constexpr std::string_view kSharedExtensions[] = {".dat", ".db", ".ts", ".o", ".com", ".node", ".pub", ".bundle"};

bool shared_extension(std::string_view extension) {
  const std::string lower = lower_ascii(extension);
  return std::find(std::begin(kSharedExtensions), std::end(kSharedExtensions), lower) != std::end(kSharedExtensions);
}

}  // namespace

bool signature_matches(ByteView head, std::string_view extension) {
  const std::vector<const Signature*>* rows = rows_naming(extension);
  if (rows == nullptr) return false;
  return std::any_of(rows->begin(), rows->end(), [head](const Signature* row) {
    return holds_at(head, row->offset, row->magic) && (row->check == nullptr || row->check(head));
  });
}

bool has_signature(std::string_view extension) {
  if (shared_extension(extension)) return false;
  const std::vector<const Signature*>* rows = rows_naming(extension);
  return rows != nullptr && std::any_of(rows->begin(), rows->end(), [extension](const Signature* row) {
           return std::find(row->extensions.begin(), row->extensions.end(), extension) != row->extensions.end();
         });
}

std::vector<FixedByte> fixed_leading_bytes(std::string_view extension) {
  // The table's ZIP row only needs "PK"; a file that holds anything is a
  // local file header first.
  std::vector<FixedByte> fixed;
  if (shared_extension(extension)) return fixed;
  bool first = true;
  for (const Signature& row : kSignatures) {
    if (std::find(row.extensions.begin(), row.extensions.end(), extension) == row.extensions.end()) continue;
    const std::string_view magic = row.magic == "PK"sv ? magic::kZipLocalHeader : row.magic;
    std::vector<FixedByte> mine;
    for (std::size_t i = 0; i < magic.size(); ++i)
      mine.push_back({row.offset + i, static_cast<std::uint8_t>(magic[i])});
    if (first) {
      fixed = std::move(mine);
      first = false;
    } else {
      std::erase_if(fixed, [&mine](const FixedByte& kept) {
        return std::none_of(mine.begin(), mine.end(), [&kept](const FixedByte& other) {
          return other.offset == kept.offset && other.value == kept.value;
        });
      });
    }
    if (fixed.empty()) break;
  }
  return fixed;
}

}  // namespace dadadev::detail
