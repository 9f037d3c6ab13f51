// File types recognised from a file's leading bytes: every known type in its
// usual forms, the same headers with their structure broken, and random bytes
// (what an encrypted file looks like), which must match nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "file_signatures.hpp"
#include "krel_model.hpp"

namespace {

using namespace std::string_view_literals;
using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::detail::candidate_extensions;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// A file head under construction: random bytes (as compressed content looks)
// with header fields written over them, so that only the fields written can
// make a match.
class Head {
 public:
  explicit Head(std::size_t size, std::uint64_t seed = 11) : bytes_(krelgen::random_bytes(seed, size)) {}

  Head& put(std::size_t at, std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) bytes_.at(at + i) = static_cast<std::uint8_t>(raw[i]);
    return *this;
  }
  Head& put(std::size_t at, std::initializer_list<int> raw) {
    for (const int b : raw) bytes_.at(at++) = static_cast<std::uint8_t>(b);
    return *this;
  }
  Head& fill(std::size_t at, std::size_t count, std::uint8_t value) {
    for (std::size_t i = 0; i < count; ++i) bytes_.at(at + i) = value;
    return *this;
  }
  Head& u8(std::size_t at, std::uint32_t v) { return put(at, {static_cast<int>(v & 0xFF)}); }
  Head& le16(std::size_t at, std::uint32_t v) { return u8(at, v).u8(at + 1, v >> 8); }
  Head& be16(std::size_t at, std::uint32_t v) { return u8(at, v >> 8).u8(at + 1, v); }
  Head& le32(std::size_t at, std::uint32_t v) { return le16(at, v).le16(at + 2, v >> 16); }
  Head& be32(std::size_t at, std::uint32_t v) { return be16(at, v >> 16).be16(at + 2, v); }
  Head& le64(std::size_t at, std::uint64_t v) {
    return le32(at, static_cast<std::uint32_t>(v)).le32(at + 4, static_cast<std::uint32_t>(v >> 32));
  }

  [[nodiscard]] std::uint8_t at(std::size_t i) const { return bytes_.at(i); }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  operator Bytes() const { return bytes_; }  // NOLINT: builders read better without a conversion call

 private:
  Bytes bytes_;
};

constexpr std::string_view kPngMagic = "\x89PNG\r\n\x1A\n"sv;

// --- Builders: minimal valid heads of each type -----------------------------

Bytes png() {
  return Head(4096)
      .put(0, kPngMagic)
      .be32(8, 13)
      .put(12, "IHDR")
      .be32(16, 448)
      .be32(20, 448)
      .put(24, {4, 3, 0, 0, 0});  // 4 bits, indexed colour, as the stock account pictures
}

// JFIF APP0, then DQT and SOF0 as an encoder writes them.
Bytes jpeg_jfif() {
  return Head(4096)
      .put(0, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10})
      .put(6, "JFIF\0"sv)
      .put(11, {1, 1, 0, 0, 1, 0, 1, 0, 0})
      .put(20, {0xFF, 0xDB, 0x00, 0x43, 0x00})
      .put(89, {0xFF, 0xC0, 0x00, 0x11, 0x08});
}

// Exif APP1 holding a thumbnail that runs past the head.
Bytes jpeg_exif() { return Head(4096).put(0, {0xFF, 0xD8, 0xFF, 0xE1, 0x60, 0x00}).put(6, "Exif\0\0"sv); }

// Quantisation tables straight after SOI (many cameras), two of 65 bytes
// each; the next marker follows at the length given.
Bytes jpeg_dqt_first(std::uint32_t length = 132) {
  Head h(4096);
  h.put(0, {0xFF, 0xD8, 0xFF, 0xDB}).be16(4, length).u8(6, 0x00).u8(71, 0x01);
  return h.put(4 + length, {0xFF, 0xC4, 0x00, 0x1F});
}

// A comment, then Huffman tables whose size follows from their counts, then SOF.
Bytes jpeg_comment_then_dht() {
  Head h(4096);
  h.put(0, {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0A}).put(6, "scanned\0"sv);
  // DHT at 14: one table with 1 + 2 + 3 = 6 symbols: length 2 + 17 + 6 = 25.
  h.put(14, {0xFF, 0xC4, 0x00, 25, 0x00, 1, 2, 3}).fill(22, 13, 0);
  h.put(41, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0x00, 0x01, 0x00, 0x03});
  return h.put(58, {0xFF, 0xDA});
}

Bytes gif() { return Head(4096).put(0, "GIF89a"); }

Bytes bmp() {
  return Head(4096)
      .put(0, "BM")
      .le32(2, 196662)
      .le32(6, 0)
      .le32(10, 54)
      .le32(14, 40)
      .le32(18, 256)
      .le32(22, 256)
      .le16(26, 1)
      .le16(28, 24)
      .le32(30, 0);
}

Bytes bmp_os2() {
  return Head(4096).put(0, "BM").le32(2, 1818).le32(6, 0).le32(10, 794).le32(14, 12).le16(22, 1).le16(24, 8);
}

// Little-endian TIFF whose first directory is in the head.
Bytes tiff_le() {
  Head h(4096);
  h.put(0, "II*\0"sv).le32(4, 8).le16(8, 3);
  for (std::uint32_t i = 0; i < 3; ++i) h.le16(10 + 12 * i, 256 + i).le16(12 + 12 * i, 3).le32(14 + 12 * i, 1);
  return h;
}

// Big-endian TIFF written with its directory at the end of the file.
Bytes tiff_be() { return Head(4096).put(0, "MM\0*"sv).be32(4, 1234567); }

Bytes bigtiff() { return Head(4096).put(0, "II+\0"sv).le16(4, 8).le16(6, 0).le64(8, 16); }

Bytes jpeg_xr() { return Head(4096).put(0, "II\xBC\x01"sv).le32(4, 32); }

Bytes riff(std::string_view form, std::string_view first_chunk) {
  return Head(4096).put(0, "RIFF").le32(4, 100000).put(8, form).put(12, first_chunk);
}
Bytes webp() { return riff("WEBP", "VP8 "); }
Bytes webp_lossless() { return riff("WEBP", "VP8L"); }
Bytes wav() { return riff("WAVE", "fmt "); }
Bytes wav_rf64() { return Head(4096).put(0, "RF64").le32(4, 0xFFFFFFFF).put(8, "WAVEds64"); }
Bytes avi() { return riff("AVI ", "LIST"); }
Bytes ani() { return riff("ACON", "anih"); }

// An ftyp box: major brand, minor version, compatible brands.
Bytes ftyp(std::string_view major, std::vector<std::string_view> compatible) {
  Head h(4096);
  const auto size = static_cast<std::uint32_t>(16 + 4 * compatible.size());
  h.be32(0, size).put(4, "ftyp").put(8, major).be32(12, 0);
  for (std::size_t i = 0; i < compatible.size(); ++i) h.put(16 + 4 * i, compatible[i]);
  return h.be32(size, 0x1000).put(size + 4, "mdat");
}
Bytes heic() { return ftyp("heic", {"mif1", "heic"}); }
Bytes heif_generic() { return ftyp("mif1", {"mif1", "miaf"}); }
Bytes avif() { return ftyp("avif", {"avif", "mif1", "miaf", "MA1B"}); }
Bytes mp4() { return ftyp("isom", {"isom", "iso2", "avc1", "mp41"}); }
Bytes m4a() { return ftyp("M4A ", {"M4A ", "mp42", "isom"}); }
Bytes mov() { return ftyp("qt  ", {"qt  "}); }
Bytes gpp3() { return ftyp("3gp4", {"isom", "3gp4"}); }
Bytes gpp3_2() { return ftyp("3g2a", {"3g2a"}); }
Bytes cr3() { return ftyp("crx ", {"crx ", "isom"}); }

// QuickTime movies without ftyp.
Bytes mov_moov() { return Head(4096).be32(0, 0x2000).put(4, "moov").be32(8, 108).put(12, "mvhd"); }
Bytes mov_wide() { return Head(4096).be32(0, 8).put(4, "wide").be32(8, 0x100000).put(12, "mdat"); }
Bytes mov_mdat() { return Head(4096).be32(0, 0x7F000).put(4, "mdat"); }
Bytes mov_free() { return Head(4096).be32(0, 32).put(4, "free").be32(32, 0x2000).put(36, "moov"); }
Bytes mov_preview() { return Head(4096).be32(0, 20).put(4, "pnot").be16(12, 0).put(14, "PICT").le16(18, 1); }

Bytes icon() {
  Head h(4096);
  h.put(0, {0, 0, 1, 0}).le16(4, 2);
  h.put(6, {16, 16, 0, 0}).le16(10, 1).le16(12, 32).le32(14, 1128).le32(18, 38);
  h.put(22, {0, 0, 0, 0}).le16(26, 1).le16(28, 32).le32(30, 2000).le32(34, 1166);  // 256 x 256, stored as PNG
  return h.le32(38, 40).put(1166, kPngMagic);
}

Bytes cursor() {
  Head h(4096);
  h.put(0, {0, 0, 2, 0}).le16(4, 1).put(6, {32, 32, 0, 0}).le16(10, 5).le16(12, 7).le32(14, 3240).le32(18, 22);
  return h.le32(22, 40);
}

Bytes psd(std::uint32_t version) {
  return Head(4096)
      .put(0, "8BPS")
      .be16(4, version)
      .fill(6, 6, 0)
      .be16(12, 3)
      .be32(14, 600)
      .be32(18, 800)
      .be16(22, 8)
      .be16(24, 3);
}

Bytes dds() { return Head(4096).put(0, "DDS ").le32(4, 124).le32(76, 32); }
Bytes emf() { return Head(4096).le32(0, 1).le32(4, 108).put(40, " EMF"); }
Bytes wmf_placeable() {
  return Head(4096).put(0, {0xD7, 0xCD, 0xC6, 0x9A}).le16(4, 0).le16(22, 1).le16(24, 9).le16(26, 0x300);
}
Bytes wmf_plain() { return Head(4096).le16(0, 1).le16(2, 9).le16(4, 0x300); }
Bytes jp2() {
  return Head(4096)
      .put(0, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A})
      .be32(12, 20)
      .put(16, "ftypjp2 ");
}
Bytes j2k() { return Head(4096).put(0, {0xFF, 0x4F, 0xFF, 0x51}).be16(4, 47).be16(40, 3); }
Bytes jxl() { return Head(4096).put(0, {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}); }

Bytes mp3_id3() { return Head(4096).put(0, "ID3").put(3, {4, 0, 0, 0x00, 0x00, 0x02, 0x01}); }

// MPEG-1 layer III, 128 kbit/s at 44.1 kHz: 417 bytes a frame, 418 with padding.
Bytes mp3_frames(std::size_t size = 4096) {
  Head h(size);
  std::size_t at = 0;
  for (bool padded = false; at + 4 <= size; at += padded ? 418 : 417, padded = !padded)
    h.put(at, {0xFF, 0xFB, padded ? 0x92 : 0x90, 0x64});
  return h;
}

// The frames above with the head ending at `size`, headers cut included.
Bytes mp3_frames_cut(std::size_t size) {
  Bytes b = mp3_frames();
  b.resize(size);
  return b;
}

// MPEG-2 layer III, 64 kbit/s at 22.05 kHz: 208 bytes a frame.
Bytes mp3_mpeg2() {
  Head h(4096);
  for (std::size_t at = 0; at + 4 <= h.size(); at += 208) h.put(at, {0xFF, 0xF3, 0x80, 0xC4});
  return h;
}

// AAC-LC stereo at 44.1 kHz, 371 bytes a frame, no CRC.
Bytes aac() {
  Head h(4096);
  for (std::size_t at = 0; at + 7 <= h.size(); at += 371)
    h.put(at, {0xFF, 0xF1, 0x50, 0x80, 371 >> 3, ((371 & 7) << 5) | 0x1F, 0xFC});
  return h;
}

Bytes ebml(std::string_view doc_type) {
  Head h(4096);
  h.put(0, {0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01, 0x42, 0xF2, 0x81, 0x04,
            0x42, 0xF3, 0x81, 0x08, 0x42, 0x82})
      .u8(23, 0x80 | static_cast<std::uint32_t>(doc_type.size()))
      .put(24, doc_type);
  return h.put(24 + doc_type.size(), {0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02});
}
Bytes mkv() { return ebml("matroska"); }
Bytes webm() { return ebml("webm"); }
// A DocType whose size takes two bytes.
Bytes webm_long_size() {
  return Head(4096).put(0, {0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x82, 0x40, 0x04}).put(9, "webm");
}

Bytes flac() { return Head(4096).put(0, "fLaC").put(4, {0x00, 0x00, 0x00, 0x22}); }
Bytes flac_only_block() { return Head(4096).put(0, "fLaC").put(4, {0x80, 0x00, 0x00, 0x22}); }
Bytes ogg() { return Head(4096).put(0, "OggS").put(4, {0x00, 0x02}); }
Bytes asf() {
  return Head(4096).put(
      0, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
}
Bytes aiff() { return Head(4096).put(0, "FORM").be32(4, 90000).put(8, "AIFFCOMM"); }
Bytes aifc() { return Head(4096).put(0, "FORM").be32(4, 90000).put(8, "AIFCFVER"); }
Bytes midi() { return Head(4096).put(0, "MThd").be32(4, 6).be16(8, 1).be16(10, 4).be16(12, 480); }
Bytes amr() { return Head(4096).put(0, "#!AMR\n"); }
Bytes amr_wb() { return Head(4096).put(0, "#!AMR-WB\n"); }
Bytes flv() { return Head(4096).put(0, "FLV\x01\x05"sv).be32(5, 9); }

Bytes mpeg2_ps() {
  return Head(4096)
      .put(0, {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8})
      .put(14, {0x00, 0x00, 0x01, 0xBB});
}
Bytes mpeg1_ps() {
  return Head(4096)
      .put(0, {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91})
      .put(12, {0x00, 0x00, 0x01, 0xE0});
}

Bytes transport_stream(std::size_t first, std::size_t stride, std::size_t size = 4096) {
  Head h(size);
  for (std::size_t at = first; at < size; at += stride) h.u8(at, 0x47);
  return h;
}
Bytes mpeg_ts() { return transport_stream(0, 188); }
Bytes m2ts() { return transport_stream(4, 192); }

Bytes zip_entry(std::string_view name, std::uint32_t method) {
  return Head(4096)
      .put(0, "PK\x03\x04"sv)
      .le16(4, 20)
      .le16(6, 0)
      .le16(8, method)
      .le16(26, static_cast<std::uint32_t>(name.size()))
      .le16(28, 0)
      .put(30, name);
}
Bytes docx() { return zip_entry("[Content_Types].xml", 8); }
Bytes odt() { return zip_entry("mimetype", 0); }
Bytes zip_empty() { return Head(22).put(0, "PK\x05\x06"sv).fill(4, 18, 0); }
Bytes zip_split() {
  Head h(4096);
  h.put(0, "PK\x07\x08PK\x03\x04"sv).le16(8, 20).le16(12, 8).le16(30, 5);
  return h;
}

Bytes seven_zip() { return Head(4096).put(0, "7z\xBC\xAF\x27\x1C\x00\x04"sv); }
Bytes rar4() { return Head(4096).put(0, "Rar!\x1A\x07\x00"sv).put(9, {0x73, 0x00, 0x00, 0x0D, 0x00}); }
Bytes rar5() { return Head(4096).put(0, "Rar!\x1A\x07\x01\x00"sv).put(12, {0x0B, 0x01, 0x05}); }
Bytes rar5_long_size() { return Head(4096).put(0, "Rar!\x1A\x07\x01\x00"sv).put(12, {0x85, 0x01, 0x01}); }
// Archives with encrypted headers open with the encryption header.
Bytes rar5_encrypted() { return Head(4096).put(0, "Rar!\x1A\x07\x01\x00"sv).put(12, {0x21, 0x04}); }
Bytes gzip() { return Head(4096).put(0, {0x1F, 0x8B, 0x08, 0x08}).le32(4, 1700000000).put(8, {0x00, 0x03}); }
Bytes bzip2() { return Head(4096).put(0, "BZh91AY&SY"); }
Bytes bzip2_empty() { return Head(14).put(0, "BZh9\x17\x72\x45\x38\x50\x90"sv).be32(10, 0); }
Bytes xz() { return Head(4096).put(0, "\xFD" "7zXZ\0\0\x04"sv); }
Bytes zstd() { return Head(4096).put(0, {0x28, 0xB5, 0x2F, 0xFD, 0x24}); }
Bytes lz4() { return Head(4096).put(0, {0x04, 0x22, 0x4D, 0x18, 0x64, 0x40}); }
Bytes lzip() { return Head(4096).put(0, "LZIP").put(4, {0x01, 0x1A}); }
Bytes cab() {
  return Head(4096)
      .put(0, "MSCF")
      .le32(4, 0)
      .le32(8, 90000)
      .le32(12, 0)
      .le32(16, 44)
      .le32(20, 0)
      .put(24, {3, 1})
      .le16(26, 1)
      .le16(28, 2);
}

// A tar header block; `ustar` adds the POSIX magic. The checksum is the sum of
// the block with its own field read as spaces, of signed bytes for some old writers.
Bytes tar(bool ustar, std::string_view name = "notes/todo.txt", bool signed_sum = false, int checksum_error = 0) {
  Head h(2048);
  h.fill(0, 512, 0).put(0, name).put(100, "0000644").put(108, "0001750").put(116, "0001750");
  h.put(124, "00000001750").put(136, "14712345670").put(156, "0");
  if (ustar) h.put(257, "ustar\0" "00"sv).put(265, "alice").put(297, "users");
  int sum = 8 * ' ';
  for (std::size_t i = 0; i < 512; ++i)
    if (i < 148 || i >= 156) sum += signed_sum ? static_cast<std::int8_t>(h.at(i)) : h.at(i);
  sum += checksum_error;
  char field[8] = {};
  for (int d = 5, v = sum; d >= 0; --d, v /= 8) field[d] = static_cast<char>('0' + v % 8);
  field[7] = ' ';
  return h.put(148, std::string_view(field, 8));
}
Bytes tar_v7() { return tar(false); }
Bytes tar_ustar() { return tar(true); }
Bytes tar_ustar_without_checksum() {
  Bytes b = tar_ustar();
  std::fill(b.begin() + 148, b.begin() + 156, std::uint8_t{0});
  return b;
}
Bytes ar() { return Head(4096).put(0, "!<arch>\ndebian-binary   "); }
Bytes rpm() { return Head(4096).put(0, {0xED, 0xAB, 0xEE, 0xDB, 3, 0}); }
Bytes wim() { return Head(4096).put(0, "MSWIM\0\0\0"sv).le32(8, 208); }

// The DOS header as linkers write it for Windows programs.
Head dos_stub(std::size_t size, std::uint32_t new_header) {
  Head h(size);
  h.put(0, "MZ").le16(2, 0x90).le16(4, 3).le16(6, 0).le16(8, 4).le16(10, 0).le16(12, 0xFFFF);
  h.le16(14, 0).le16(16, 0xB8).le16(18, 0).le16(20, 0).le16(22, 0).le16(0x18, 0x40).le16(0x1A, 0);
  return h.fill(0x1C, 0x20, 0).le32(0x3C, new_header);
}
Bytes pe(std::uint32_t optional_magic) {
  Head h = dos_stub(4096, 0xF8);
  h.put(0xF8, "PE\0\0"sv).le16(0xFC, optional_magic == 0x20B ? 0x8664 : 0x14C).le16(0xFE, 6);
  return h.le16(0x10C, optional_magic == 0x20B ? 0xF0 : 0xE0).le16(0x10E, 0x22).le16(0x110, optional_magic);
}
Bytes pe64() { return pe(0x20B); }
Bytes pe32() { return pe(0x10B); }
// A DOS stub too large for the head: the new header lies beyond it.
Bytes pe_far_header() { return dos_stub(4096, 0x2400).le16(4, 20); }
// Only the first bytes of a program, cut before its PE header.
Bytes pe_cut_short() {
  Bytes b = pe64();
  b.resize(0xF8);
  return b;
}
Bytes ne() { return dos_stub(4096, 0x80).le16(0x18, 0x40).put(0x80, "NE"); }

Bytes elf() { return Head(4096).put(0, "\x7F" "ELF\x02\x01\x01"sv); }
Bytes mach_o_64() { return Head(4096).put(0, {0xCF, 0xFA, 0xED, 0xFE}).le32(4, 0x01000007).le32(8, 3).le32(12, 2); }
Bytes mach_o_ppc() { return Head(4096).put(0, {0xFE, 0xED, 0xFA, 0xCE}).be32(4, 18).be32(8, 0).be32(12, 6); }
Bytes mach_o_universal() {
  return Head(4096).put(0, {0xCA, 0xFE, 0xBA, 0xBE}).be32(4, 2).be32(8, 0x01000007).be32(28, 0x0100000C);
}
Bytes java_class() { return Head(4096).put(0, {0xCA, 0xFE, 0xBA, 0xBE}).be16(4, 0).be16(6, 65); }
Bytes dex() { return Head(4096).put(0, "dex\n035\0"sv); }
Bytes wasm() { return Head(4096).put(0, "\0asm\x01\0\0\0"sv); }

Bytes ole2(std::uint32_t major) {
  return Head(4096)
      .put(0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})
      .fill(8, 16, 0)
      .le16(0x18, 0x3E)
      .le16(0x1A, major)
      .le16(0x1C, 0xFFFE)
      .le16(0x1E, major == 4 ? 12 : 9)
      .le16(0x20, 6);
}
Bytes ole2_v3() { return ole2(3); }
Bytes ole2_v4() { return ole2(4); }

Bytes pdf() { return Head(4096).put(0, "%PDF-1.7\n%"); }
// Some writers put a few hundred bytes before the header.
Bytes pdf_after_junk() { return Head(4096).put(600, "%PDF-1.4"); }
Bytes rtf() { return Head(4096).put(0, "{\\rtf1\\ansi\\deff0"); }
Bytes onenote() {
  return Head(4096).put(
      0, {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D, 0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3});
}
Bytes chm() { return Head(4096).put(0, "ITSF").le32(4, 3).le32(8, 0x60); }
Bytes postscript() { return Head(4096).put(0, "%!PS-Adobe-3.0 EPSF-3.0\n"); }
Bytes eps_with_preview() { return Head(4096).put(0, {0xC5, 0xD0, 0xD3, 0xC6}).le32(4, 30).le32(8, 52000); }
Bytes mobi() { return Head(4096).put(60, "BOOKMOBI"); }
Bytes djvu() { return Head(4096).put(0, "AT&TFORM").be32(8, 50000).put(12, "DJVU"); }
Bytes dwg() { return Head(4096).put(0, "AC1032"); }

Bytes sqlite() { return Head(4096).put(0, "SQLite format 3\0"sv).be16(16, 4096); }
Bytes access_jet() { return Head(4096).put(0, "\0\x01\0\0Standard Jet DB\0"sv); }
Bytes access_ace() { return Head(4096).put(0, "\0\x01\0\0Standard ACE DB\0"sv); }
Bytes keepass2() { return Head(4096).put(0, {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5}); }
Bytes keepass1() { return Head(4096).put(0, {0x03, 0xD9, 0xA2, 0x9A, 0x65, 0xFB, 0x4B, 0xB5}); }
Bytes ese() { return Head(4096).le32(4, 0x89ABCDEF).le32(8, 0x620); }
Bytes pst() { return Head(4096).put(0, "!BDN").put(8, "SM").le16(10, 23); }
Bytes registry_hive() { return Head(4096).put(0, "regf").le32(20, 1).le32(24, 5).le32(28, 0).le32(32, 1); }
Bytes evtx() { return Head(4096).put(0, "ElfFile\0"sv).le32(32, 128).le16(36, 2).le16(38, 3); }

Bytes vhd() { return Head(4096).put(0, "conectix").be32(8, 2).be32(12, 0x00010000); }
Bytes vhdx() { return Head(4096).put(0, "vhdxfile"); }
Bytes vmdk_sparse() { return Head(4096).put(0, "KDMV").le32(4, 1); }
Bytes vmdk_descriptor() { return Head(4096).put(0, "# Disk DescriptorFile\nversion=1\n"); }
Bytes qcow2() { return Head(4096).put(0, "QFI\xFB"sv).be32(4, 3); }

Bytes lnk() {
  return Head(4096)
      .le32(0, 0x4C)
      .put(4, {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46})
      .le32(20, 0x000000DB);
}

// sfnt table directory: searchRange, entrySelector and rangeShift follow from the count.
Bytes sfnt(std::string_view version, std::uint32_t tables, std::uint32_t search_range) {
  std::uint32_t power = 1, log2 = 0;
  while (power * 2 <= tables) power *= 2, ++log2;
  return Head(4096)
      .put(0, version)
      .be16(4, tables)
      .be16(6, search_range)
      .be16(8, log2)
      .be16(10, 16 * tables - 16 * power);
}
Bytes truetype() { return sfnt("\0\x01\0\0"sv, 12, 128); }
Bytes opentype() { return sfnt("OTTO", 10, 128); }
Bytes ttc() { return Head(4096).put(0, "ttcf").be32(4, 0x00010000).be32(8, 2); }
Bytes woff() { return Head(4096).put(0, "wOFF\0\x01\0\0"sv); }
Bytes woff2() { return Head(4096).put(0, "wOF2OTTO"); }

// --- Known types ------------------------------------------------------------

struct Known {
  const char* name;
  Bytes (*build)();
  std::vector<std::string_view> present;  // every one must be listed
  std::vector<std::string_view> absent;   // none may be listed
};

void PrintTo(const Known& c, std::ostream* os) { *os << c.name; }

const std::vector<Known> kKnown = {
    // Pictures
    {"Png", png, {".png"}, {}},
    {"JpegJfif", jpeg_jfif, {".jpg", ".jpeg"}, {}},
    {"JpegExif", jpeg_exif, {".jpg", ".jpeg"}, {}},
    {"JpegTablesFirst", [] { return jpeg_dqt_first(); }, {".jpg"}, {}},
    {"JpegCommentThenHuffmanTables", jpeg_comment_then_dht, {".jpg"}, {}},
    {"Gif", gif, {".gif"}, {}},
    {"Bmp", bmp, {".bmp"}, {}},
    {"BmpCoreHeader", bmp_os2, {".bmp"}, {}},
    {"TiffLittleEndian", tiff_le, {".tif", ".tiff", ".dng", ".cr2", ".nef"}, {}},
    {"TiffBigEndianDirectoryAtEnd", tiff_be, {".tif", ".tiff"}, {}},
    {"BigTiff", bigtiff, {".tif", ".tiff"}, {}},
    {"JpegXr", jpeg_xr, {".jxr", ".wdp"}, {}},
    {"WebP", webp, {".webp"}, {".wav", ".avi"}},
    {"WebPLossless", webp_lossless, {".webp"}, {}},
    {"Heic", heic, {".heic", ".heif"}, {".avif", ".mp4"}},
    {"HeifGeneric", heif_generic, {".heif"}, {".avif"}},
    {"Avif", avif, {".avif"}, {".heic", ".mp4"}},
    {"Icon", icon, {".ico"}, {".cur"}},
    {"Cursor", cursor, {".cur"}, {".ico"}},
    {"AnimatedCursor", ani, {".ani"}, {}},
    {"Photoshop", [] { return psd(1); }, {".psd"}, {}},
    {"PhotoshopLarge", [] { return psd(2); }, {".psb"}, {}},
    {"DirectDrawSurface", dds, {".dds"}, {}},
    {"EnhancedMetafile", emf, {".emf"}, {}},
    {"WindowsMetafilePlaceable", wmf_placeable, {".wmf"}, {}},
    {"WindowsMetafilePlain", wmf_plain, {".wmf"}, {}},
    {"Jpeg2000", jp2, {".jp2"}, {}},
    {"Jpeg2000Codestream", j2k, {".j2k"}, {}},
    {"JpegXl", jxl, {".jxl"}, {}},
    {"CanonRaw3", cr3, {".cr3"}, {}},
    // Audio and video
    {"Mp3WithId3Tag", mp3_id3, {".mp3"}, {}},
    {"Mp3Frames", [] { return mp3_frames(); }, {".mp3"}, {".aac"}},
    {"Mp3TwoFramesThenEndOfHead", [] { return mp3_frames(417 + 418 + 3); }, {".mp3"}, {}},
    {"Mp3Mpeg2", mp3_mpeg2, {".mp3"}, {}},
    {"AacAdts", aac, {".aac"}, {".mp3"}},
    {"Mp4", mp4, {".mp4", ".m4v"}, {".mov", ".m4a", ".heic"}},
    {"M4a", m4a, {".m4a"}, {".mov"}},
    {"QuickTimeFtyp", mov, {".mov"}, {".mp4"}},
    {"QuickTimeMoovFirst", mov_moov, {".mov"}, {}},
    {"QuickTimeWideThenMdat", mov_wide, {".mov"}, {}},
    {"QuickTimeMdatFirst", mov_mdat, {".mov"}, {}},
    {"QuickTimeFreeThenMoov", mov_free, {".mov"}, {}},
    {"QuickTimePreview", mov_preview, {".mov"}, {}},
    {"ThreeGpp", gpp3, {".3gp"}, {".3g2"}},
    {"ThreeGpp2", gpp3_2, {".3g2"}, {".3gp"}},
    {"Wave", wav, {".wav"}, {".avi"}},
    {"WaveRf64", wav_rf64, {".wav"}, {}},
    {"Avi", avi, {".avi"}, {".wav"}},
    {"Matroska", mkv, {".mkv", ".mka"}, {".webm"}},
    {"WebM", webm, {".webm"}, {".mkv"}},
    {"WebMTwoByteSize", webm_long_size, {".webm"}, {}},
    {"Flac", flac, {".flac"}, {}},
    {"FlacOnlyBlock", flac_only_block, {".flac"}, {}},
    {"Ogg", ogg, {".ogg", ".opus", ".oga"}, {}},
    {"AsfWindowsMedia", asf, {".asf", ".wma", ".wmv"}, {}},
    {"Aiff", aiff, {".aiff"}, {}},
    {"AiffCompressed", aifc, {".aifc"}, {}},
    {"Midi", midi, {".mid"}, {}},
    {"Amr", amr, {".amr"}, {}},
    {"AmrWideband", amr_wb, {".amr"}, {}},
    {"FlashVideo", flv, {".flv"}, {}},
    {"Mpeg2ProgramStream", mpeg2_ps, {".mpg", ".vob"}, {}},
    {"Mpeg1ProgramStream", mpeg1_ps, {".mpg"}, {}},
    {"MpegTransportStream", mpeg_ts, {".ts"}, {".m2ts"}},
    {"MpegTransportStreamTimeCoded", m2ts, {".m2ts", ".mts"}, {".ts"}},
    // Archives
    {"ZipOfficeOpenXml", docx, {".zip", ".docx", ".xlsx", ".pptx", ".jar", ".epub", ".odt", ".apk", ".xps"}, {}},
    {"ZipStored", odt, {".zip", ".odt", ".ods", ".odp"}, {}},
    {"ZipEmpty", zip_empty, {".zip"}, {}},
    {"ZipSplitMarker", zip_split, {".zip"}, {}},
    {"SevenZip", seven_zip, {".7z"}, {}},
    {"Rar4", rar4, {".rar"}, {}},
    {"Rar5", rar5, {".rar"}, {}},
    {"Rar5MultiByteHeaderSize", rar5_long_size, {".rar"}, {}},
    {"Rar5EncryptedHeaders", rar5_encrypted, {".rar"}, {}},
    {"Gzip", gzip, {".gz", ".tgz"}, {}},
    {"Bzip2", bzip2, {".bz2"}, {}},
    {"Bzip2EmptyStream", bzip2_empty, {".bz2"}, {}},
    {"Xz", xz, {".xz"}, {}},
    {"Zstandard", zstd, {".zst"}, {}},
    {"Lz4", lz4, {".lz4"}, {}},
    {"Lzip", lzip, {".lz"}, {}},
    {"Cabinet", cab, {".cab"}, {}},
    {"TarV7", tar_v7, {".tar"}, {}},
    {"TarUstar", tar_ustar, {".tar"}, {}},
    {"TarUstarMagicAlone", tar_ustar_without_checksum, {".tar"}, {}},
    {"TarSignedChecksum", [] { return tar(false, "caf\xC3\xA9/menu.txt", true); }, {".tar"}, {}},
    {"ArArchive", ar, {".a", ".lib", ".deb"}, {}},
    {"Rpm", rpm, {".rpm"}, {}},
    {"WindowsImaging", wim, {".wim", ".esd"}, {}},
    // Programs
    {"Pe64", pe64, {".exe", ".dll", ".sys", ".scr", ".cpl", ".ocx", ".efi"}, {}},
    {"Pe32", pe32, {".exe", ".dll"}, {}},
    {"PeHeaderBeyondHead", pe_far_header, {".exe", ".dll"}, {}},
    {"PeCutBeforeItsHeader", pe_cut_short, {".exe"}, {}},
    {"NewExecutable16Bit", ne, {".exe"}, {}},
    {"Elf", elf, {".so", ".elf"}, {}},
    {"MachO64", mach_o_64, {".dylib"}, {}},
    {"MachOBigEndian", mach_o_ppc, {".dylib"}, {}},
    {"MachOUniversal", mach_o_universal, {".dylib"}, {".class"}},
    {"JavaClass", java_class, {".class"}, {".dylib"}},
    {"DalvikExecutable", dex, {".dex"}, {}},
    {"WebAssembly", wasm, {".wasm"}, {}},
    // Documents
    {"Ole2Version3", ole2_v3, {".doc", ".xls", ".ppt", ".msi", ".msg", ".pub", ".vsd"}, {}},
    {"Ole2Version4", ole2_v4, {".doc", ".xls", ".ppt", ".msi"}, {}},
    {"Pdf", pdf, {".pdf"}, {}},
    {"PdfAfterJunk", pdf_after_junk, {".pdf"}, {}},
    {"Rtf", rtf, {".rtf"}, {}},
    {"OneNote", onenote, {".one"}, {}},
    {"CompiledHelp", chm, {".chm"}, {}},
    {"PostScript", postscript, {".ps", ".eps"}, {}},
    {"EpsWithPreview", eps_with_preview, {".eps"}, {}},
    {"Mobipocket", mobi, {".mobi", ".azw"}, {}},
    {"DjVu", djvu, {".djvu"}, {}},
    {"Dwg", dwg, {".dwg"}, {}},
    // Databases and mail
    {"Sqlite", sqlite, {".sqlite", ".db"}, {}},
    {"AccessJet", access_jet, {".mdb"}, {".accdb"}},
    {"AccessAce", access_ace, {".accdb"}, {".mdb"}},
    {"KeePass2", keepass2, {".kdbx"}, {".kdb"}},
    {"KeePass1", keepass1, {".kdb"}, {".kdbx"}},
    {"ExtensibleStorageEngine", ese, {".edb"}, {}},
    {"OutlookData", pst, {".pst", ".ost"}, {}},
    {"RegistryHive", registry_hive, {".dat"}, {}},
    {"EventLog", evtx, {".evtx"}, {}},
    // Disk images
    {"Vhd", vhd, {".vhd"}, {}},
    {"Vhdx", vhdx, {".vhdx"}, {}},
    {"VmdkSparse", vmdk_sparse, {".vmdk"}, {}},
    {"VmdkDescriptor", vmdk_descriptor, {".vmdk"}, {}},
    {"Qcow2", qcow2, {".qcow2"}, {}},
    // Shell links
    {"ShellLink", lnk, {".lnk"}, {}},
    // Fonts
    {"TrueType", truetype, {".ttf"}, {".otf"}},
    {"OpenType", opentype, {".otf"}, {".ttf"}},
    {"TrueTypeCollection", ttc, {".ttc"}, {}},
    {"Woff", woff, {".woff"}, {".woff2"}},
    {"Woff2", woff2, {".woff2"}, {".woff"}},
};

class KnownSignature : public ::testing::TestWithParam<Known> {};

TEST_P(KnownSignature, GivesTheUsualExtensions) {
  const Known& c = GetParam();
  const Bytes head = c.build();
  const std::vector<std::string_view> found = candidate_extensions(head);
  for (const std::string_view extension : c.present) EXPECT_THAT(found, Contains(extension));
  for (const std::string_view extension : c.absent) EXPECT_THAT(found, Not(Contains(extension)));

  // What the detector compares with: ".ext" in lower case, each once.
  for (const std::string_view extension : found) {
    EXPECT_GE(extension.size(), 2u) << extension;
    EXPECT_EQ(extension.front(), '.') << extension;
    EXPECT_TRUE(std::none_of(extension.begin(), extension.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
        << extension;
    EXPECT_EQ(std::count(found.begin(), found.end(), extension), 1) << extension;
  }
}

// Any prefix of a head is judged by its own bytes: the same n bytes followed
// by other bytes give the same answer, and so does a buffer of exactly n bytes
// (where the sanitizers see any read past the end).
TEST_P(KnownSignature, PrefixesAreJudgedOnTheirOwnBytes) {
  const Bytes head = GetParam().build();
  Bytes other_tail(head.size());  // head's first n bytes, then the complement of the rest
  std::transform(head.begin(), head.end(), other_tail.begin(),
                 [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); });
  for (std::size_t n = 0; n <= head.size(); ++n) {
    if (n > 0) other_tail[n - 1] = head[n - 1];
    const std::vector<std::string_view> expected = candidate_extensions(ByteView(head).first(n));
    ASSERT_EQ(candidate_extensions(ByteView(other_tail).first(n)), expected) << "first " << n << " bytes";
    const Bytes alone(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
    ASSERT_EQ(candidate_extensions(alone), expected) << "first " << n << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSignatures, KnownSignature, ::testing::ValuesIn(kKnown),
                         [](const ::testing::TestParamInfo<Known>& info) { return std::string(info.param.name); });

// --- The same heads with their structure broken -----------------------------

struct Broken {
  const char* name;
  Bytes (*build)();
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

template <class Edit>
Bytes edited(Bytes (*build)(), Edit edit) {
  Bytes b = build();
  edit(b);
  return b;
}

const std::vector<Broken> kBroken = {
    // Pictures
    {"PngBadHeaderLength", [] { return edited(png, [](Bytes& b) { b[11] = 14; }); }},
    {"PngFirstChunkNotHeader", [] { return edited(png, [](Bytes& b) { b[12] = 'P'; }); }},
    {"PngBadColourType", [] { return edited(png, [](Bytes& b) { b[25] = 5; }); }},
    {"PngSignatureAlone", [] { return Bytes(Head(8).put(0, kPngMagic)); }},
    {"JpegStartThenRandomBytes", [] { return Bytes(Head(4096).put(0, {0xFF, 0xD8, 0xFF, 0xE0})); }},
    {"JpegBadQuantisationTable", [] { return edited([] { return jpeg_dqt_first(); }, [](Bytes& b) { b[6] = 0x47; }); }},
    {"JpegQuantisationLengthOneShort", [] { return jpeg_dqt_first(131); }},
    {"JpegQuantisationLengthOneOver", [] { return jpeg_dqt_first(133); }},
    {"JpegSegmentLengthBelowTwo", [] { return edited(jpeg_jfif, [](Bytes& b) { b[5] = 1; }); }},
    {"JpegNoMarkerAfterJfif", [] { return edited(jpeg_jfif, [](Bytes& b) { b[20] = 0x00; }); }},
    {"JpegScanBeforeTables", [] {
       return Bytes(Head(4096)
                        .put(0, {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x0C})
                        .put(16, {0xFF, 0xDB, 0x00, 0x43, 0x00})
                        .put(85, {0xFF, 0xC4}));
     }},
    {"JpegHuffmanCountsOff", [] { return edited(jpeg_comment_then_dht, [](Bytes& b) { b[21] = 4; }); }},
    {"GifUnknownVersion", [] { return edited(gif, [](Bytes& b) { b[4] = '8'; }); }},
    {"BmpReservedSet", [] { return edited(bmp, [](Bytes& b) { b[7] = 1; }); }},
    {"BmpOddBitsPerPixel", [] { return edited(bmp, [](Bytes& b) { b[28] = 7; }); }},
    {"BmpUnknownInfoSize", [] { return edited(bmp, [](Bytes& b) { b[14] = 41; }); }},
    {"BmpPixelsInsideHeader", [] { return edited(bmp, [](Bytes& b) { b[10] = 40; }); }},
    {"BmpTwoPlanes", [] { return edited(bmp_os2, [](Bytes& b) { b[22] = 2; }); }},
    {"TiffDirectoryInsideHeader", [] { return edited(tiff_le, [](Bytes& b) { b[4] = 4; }); }},
    {"TiffUnknownEntryType", [] { return edited(tiff_le, [](Bytes& b) { b[24] = 19; }); }},
    {"TiffEmptyDirectory", [] { return edited(tiff_le, [](Bytes& b) { b[8] = 0; }); }},
    {"TiffWrongVersion", [] { return edited(tiff_be, [](Bytes& b) { b[3] = 41; }); }},
    {"BigTiffWrongOffsetSize", [] { return edited(bigtiff, [](Bytes& b) { b[4] = 4; }); }},
    {"JpegXrDirectoryInsideHeader", [] { return edited(jpeg_xr, [](Bytes& b) { b[4] = 2; }); }},
    {"WebPUnknownChunk", [] { return edited(webp, [](Bytes& b) { b[14] = '9'; }); }},
    {"RiffTooSmall", [] { return Bytes(Head(4096).put(0, "RIFF").le32(4, 2).put(8, "WEBPVP8 ")); }},
    {"FtypBoxTooSmall", [] { return edited(heic, [](Bytes& b) { b[3] = 12; }); }},
    {"FtypBoxPastTheHead", [] {
       Bytes b = mp4();
       b.resize(24);
       return b;
     }},
    {"FtypBrandNotText", [] { return edited(avif, [](Bytes& b) { b[8] = 0x01; }); }},
    {"FtypUnknownBrands", [] { return Bytes(ftyp("abcd", {"abcd", "wxyz"})); }},
    {"IconNoImages", [] { return edited(icon, [](Bytes& b) { b[4] = 0; }); }},
    {"IconThreePlanes", [] { return edited(icon, [](Bytes& b) { b[10] = 3; }); }},
    {"IconImageInsideDirectory", [] { return edited(icon, [](Bytes& b) { b[18] = 30; }); }},
    {"IconImageNotABitmap", [] { return edited(icon, [](Bytes& b) { b[38] = 41; }); }},
    {"IconMoreEntriesThanTheHead", [] { return edited(icon, [](Bytes& b) { b.resize(30); }); }},
    {"CursorHotSpotOutside", [] { return edited(cursor, [](Bytes& b) { b[11] = 2; }); }},
    {"PhotoshopReservedSet", [] { return edited([] { return psd(1); }, [](Bytes& b) { b[8] = 1; }); }},
    {"PhotoshopOddDepth", [] { return edited([] { return psd(1); }, [](Bytes& b) { b[23] = 7; }); }},
    {"PhotoshopVersion3", [] { return psd(3); }},
    {"DdsWrongHeaderSize", [] { return edited(dds, [](Bytes& b) { b[4] = 123; }); }},
    {"EmfWithoutSignature", [] { return edited(emf, [](Bytes& b) { b[43] = 'G'; }); }},
    {"WmfWrongHeaderSize", [] { return edited(wmf_placeable, [](Bytes& b) { b[24] = 8; }); }},
    {"Jpeg2000SignatureOff", [] { return edited(jp2, [](Bytes& b) { b[10] = 0x88; }); }},
    {"Jpeg2000CodestreamSizeOff", [] { return edited(j2k, [](Bytes& b) { b[5] = 48; }); }},
    // Audio and video
    {"Id3UnknownVersion", [] { return edited(mp3_id3, [](Bytes& b) { b[3] = 5; }); }},
    {"Id3SizeNotSyncSafe", [] { return edited(mp3_id3, [](Bytes& b) { b[8] = 0x82; }); }},
    {"Mp3SecondFrameMisplaced", [] {
       Bytes b = mp3_frames();
       std::rotate(b.begin() + 417, b.begin() + 418, b.end());  // every later header one byte early
       return b;
     }},
    {"Mp3SecondHeaderCutByEndOfHead", [] { return mp3_frames_cut(417 + 3); }},
    {"Mp3SampleRateChanges", [] { return edited([] { return mp3_frames(); }, [](Bytes& b) { b[417 + 2] |= 0x04; }); }},
    {"Mp3FreeFormat", [] { return edited([] { return mp3_frames(); }, [](Bytes& b) { b[2] &= 0x0F; }); }},
    {"Mp3ThirdFrameMissing", [] { return edited([] { return mp3_frames(); }, [](Bytes& b) { b[835] = 0; }); }},
    {"AacSecondFrameMissing", [] { return edited(aac, [](Bytes& b) { b[371] = 0xFE; }); }},
    {"AacChannelsChange", [] {
       return edited(aac, [](Bytes& b) { b[371 + 3] = static_cast<std::uint8_t>(0x40 | (b[371 + 3] & 0x3F)); });
     }},
    {"EbmlUnknownDocType", [] { return edited(mkv, [](Bytes& b) { b[31] = 'b'; }); }},
    {"EbmlWithoutDocType",
     [] { return Bytes(Head(4096).put(0, {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x86, 0x81, 0x01})); }},
    {"FlacFirstBlockNotStreamInfo", [] { return edited(flac, [](Bytes& b) { b[4] = 0x04; }); }},
    {"FlacStreamInfoLengthOff", [] { return edited(flac, [](Bytes& b) { b[7] = 0x21; }); }},
    {"OggVersion1", [] { return edited(ogg, [](Bytes& b) { b[4] = 1; }); }},
    {"AsfGuidOff", [] { return edited(asf, [](Bytes& b) { b[15] = 0x6D; }); }},
    {"IffOtherForm", [] { return edited(aiff, [](Bytes& b) { b[11] = 'X'; }); }},
    {"MidiHeaderLengthOff", [] { return edited(midi, [](Bytes& b) { b[7] = 7; }); }},
    {"AmrOtherVariant", [] { return edited(amr, [](Bytes& b) { b[5] = 'X'; }); }},
    {"FlvReservedFlags", [] { return edited(flv, [](Bytes& b) { b[4] = 0x08; }); }},
    {"MpegPackMarkerCleared", [] { return edited(mpeg2_ps, [](Bytes& b) { b[6] = 0; }); }},
    {"MpegPackWithoutNextStartCode", [] { return edited(mpeg2_ps, [](Bytes& b) { b[16] = 0x02; }); }},
    {"MpegPack1MarkerCleared", [] { return edited(mpeg1_ps, [](Bytes& b) { b[9] = 0; }); }},
    {"TransportStreamLostSync", [] { return edited(mpeg_ts, [](Bytes& b) { b[188 * 11] = 0x48; }); }},
    {"TransportStreamFourPackets", [] { return transport_stream(0, 188, 4 * 188); }},
    {"TimeCodedStreamLostSync", [] { return edited(m2ts, [](Bytes& b) { b[4 + 192 * 3] = 0; }); }},
    {"QuickTimeMoovWithoutHeader", [] { return edited(mov_moov, [](Bytes& b) { b[12] = 'x'; }); }},
    {"QuickTimeWideOfWrongSize", [] { return edited(mov_wide, [](Bytes& b) { b[3] = 9; }); }},
    {"QuickTimeFreeThenUnknownAtom", [] { return edited(mov_free, [](Bytes& b) { b[36] = 'x'; }); }},
    {"QuickTimeMdatTooSmall", [] { return Bytes(Head(4096).be32(0, 4).put(4, "mdat")); }},
    // Archives
    {"ZipUnknownMethod", [] { return edited(docx, [](Bytes& b) { b[8] = 0x42, b[9] = 0x42; }); }},
    {"ZipEmptyName", [] { return edited(docx, [](Bytes& b) { b[26] = b[27] = 0; }); }},
    {"ZipFutureVersion", [] { return edited(docx, [](Bytes& b) { b[4] = 200; }); }},
    {"ZipEmptyWithEntries", [] { return edited(zip_empty, [](Bytes& b) { b[8] = 1; }); }},
    {"ZipLocalHeaderCut", [] { return edited(docx, [](Bytes& b) { b.resize(29); }); }},
    {"SevenZipMajorVersion1", [] { return edited(seven_zip, [](Bytes& b) { b[6] = 1; }); }},
    {"Rar4FirstBlockNotMain", [] { return edited(rar4, [](Bytes& b) { b[9] = 0x74; }); }},
    {"Rar5FirstBlockAFile", [] { return edited(rar5, [](Bytes& b) { b[13] = 2; }); }},
    {"GzipReservedFlag", [] { return edited(gzip, [](Bytes& b) { b[3] = 0x20; }); }},
    {"GzipUnknownExtraFlags", [] { return edited(gzip, [](Bytes& b) { b[8] = 7; }); }},
    {"GzipUnknownSystem", [] { return edited(gzip, [](Bytes& b) { b[9] = 99; }); }},
    {"Bzip2BlockSizeZero", [] { return edited(bzip2, [](Bytes& b) { b[3] = '0'; }); }},
    {"Bzip2NoBlockMagic", [] { return edited(bzip2, [](Bytes& b) { b[4] = '2'; }); }},
    {"XzUnknownCheck", [] { return edited(xz, [](Bytes& b) { b[7] = 2; }); }},
    {"ZstdReservedBit", [] { return edited(zstd, [](Bytes& b) { b[4] |= 0x08; }); }},
    {"Lz4Version2", [] { return edited(lz4, [](Bytes& b) { b[4] = 0xA4; }); }},
    {"LzipTinyDictionary", [] { return edited(lzip, [](Bytes& b) { b[5] = 0x05; }); }},
    {"CabinetVersion2", [] { return edited(cab, [](Bytes& b) { b[25] = 2; }); }},
    {"CabinetReservedSet", [] { return edited(cab, [](Bytes& b) { b[12] = 1; }); }},
    {"TarChecksumOffByOne", [] { return tar(false, "notes/todo.txt", false, 1); }},
    {"TarSignedChecksumOffByOne", [] { return tar(false, "caf\xC3\xA9/menu.txt", true, -1); }},
    {"TarChecksumNotOctal", [] { return edited(tar_v7, [](Bytes& b) { b[150] = '8'; }); }},
    {"TarEmptyName", [] { return tar(false, ""); }},
    {"TarHeaderCut", [] { return edited(tar_ustar, [](Bytes& b) { b.resize(511); }); }},
    {"RpmUnknownMajor", [] { return edited(rpm, [](Bytes& b) { b[4] = 9; }); }},
    {"WimWrongHeaderSize", [] { return edited(wim, [](Bytes& b) { b[8] = 200; }); }},
    // Programs
    {"MzThenRandomBytes", [] { return Bytes(Head(4096).put(0, "MZ")); }},
    {"PeSignatureMissing", [] { return edited(pe64, [](Bytes& b) { b[0xF9] = 'X'; }); }},
    {"PeUnknownOptionalHeader", [] { return edited(pe64, [](Bytes& b) { b[0x111] = 3; }); }},
    {"PeFarHeaderOverlaySet", [] { return edited(pe_far_header, [](Bytes& b) { b[0x1A] = 1; }); }},
    {"PeFarHeaderRelocationsOutsideHeader", [] { return edited(pe_far_header, [](Bytes& b) { b[0x18] = 0x80; }); }},
    {"PeFarHeaderLastPageTooLong", [] { return edited(pe_far_header, [](Bytes& b) { b[3] = 0x02; }); }},
    {"PeHeaderPointsIntoDosHeader", [] { return edited(pe_far_header, [](Bytes& b) { b[0x3D] = 0; }); }},
    {"NeWithImplausibleDosHeader", [] { return edited(ne, [](Bytes& b) { b[0x1A] = 1; }); }},
    {"MzShorterThanDosHeader", [] { return edited(pe_cut_short, [](Bytes& b) { b.resize(0x3F); }); }},
    {"ElfUnknownClass", [] { return edited(elf, [](Bytes& b) { b[4] = 3; }); }},
    {"MachOUnknownFileType", [] { return edited(mach_o_64, [](Bytes& b) { b[12] = 0; }); }},
    {"MachOUnknownProcessor", [] { return edited(mach_o_64, [](Bytes& b) { b[4] = 99; }); }},
    {"UniversalUnknownProcessor", [] { return edited(mach_o_universal, [](Bytes& b) { b[11] = 99; }); }},
    {"JavaClassTooOld", [] { return edited(java_class, [](Bytes& b) { b[7] = 44; }); }},
    {"JavaClassOddMinor", [] { return edited(java_class, [](Bytes& b) { b[5] = 7; }); }},
    {"DexVersionNotDigits", [] { return edited(dex, [](Bytes& b) { b[6] = 'a'; }); }},
    {"WasmVersion2", [] { return edited(wasm, [](Bytes& b) { b[4] = 2; }); }},
    // Documents
    {"Ole2ByteOrderSwapped", [] { return edited(ole2_v3, [](Bytes& b) { std::swap(b[0x1C], b[0x1D]); }); }},
    {"Ole2SectorSizeOfTheOtherVersion", [] { return edited(ole2_v3, [](Bytes& b) { b[0x1E] = 12; }); }},
    {"PdfHeaderTooFarIn", [] { return Bytes(Head(4096).put(1100, "%PDF-1.4")); }},
    {"PdfVersionNotDigits", [] { return Bytes(Head(4096).put(0, "%PDF-x.y")); }},
    {"RtfMisspelt", [] { return Bytes(Head(4096).put(0, "{\\rtx1")); }},
    {"OneNoteGuidOff", [] { return edited(onenote, [](Bytes& b) { b[0] = 0xE5; }); }},
    {"ChmHeaderLengthOff", [] { return edited(chm, [](Bytes& b) { b[8] = 0x58; }); }},
    {"EpsPreviewOffsetInsideHeader", [] { return edited(eps_with_preview, [](Bytes& b) { b[4] = 10; }); }},
    {"MobiOneByteLate", [] { return Bytes(Head(4096).put(61, "BOOKMOBI")); }},
    {"DjvuOtherForm", [] { return edited(djvu, [](Bytes& b) { b[15] = 'X'; }); }},
    {"DwgVersionNotDigits", [] { return edited(dwg, [](Bytes& b) { b[5] = 'x'; }); }},
    // Databases and mail
    {"SqliteOddPageSize", [] { return edited(sqlite, [](Bytes& b) { b[16] = 0x03, b[17] = 0xE8; }); }},
    {"AccessMisspelt", [] { return edited(access_jet, [](Bytes& b) { b[18] = 'C'; }); }},
    {"KeePassOtherVersion", [] { return edited(keepass2, [](Bytes& b) { b[4] = 0x66; }); }},
    {"EseOtherFormat", [] { return edited(ese, [](Bytes& b) { b[8] = 0x21; }); }},
    {"PstWithoutClientMagic", [] { return edited(pst, [](Bytes& b) { b[9] = 'N'; }); }},
    {"HiveMajorVersion2", [] { return edited(registry_hive, [](Bytes& b) { b[20] = 2; }); }},
    {"EventLogHeaderSizeOff", [] { return edited(evtx, [](Bytes& b) { b[32] = 129; }); }},
    // Disk images
    {"VhdOtherFormatVersion", [] { return edited(vhd, [](Bytes& b) { b[13] = 2; }); }},
    {"VhdxMisspelt", [] { return edited(vhdx, [](Bytes& b) { b[7] = 'a'; }); }},
    {"VmdkVersion4", [] { return edited(vmdk_sparse, [](Bytes& b) { b[4] = 4; }); }},
    {"QcowVersion4", [] { return edited(qcow2, [](Bytes& b) { b[7] = 4; }); }},
    // Shell links
    {"LnkHeaderSizeOff", [] { return edited(lnk, [](Bytes& b) { b[0] = 0x4D; }); }},
    {"LnkOtherClass", [] { return edited(lnk, [](Bytes& b) { b[4] = 0x02; }); }},
    // Fonts
    {"TrueTypeSearchRangeOff", [] { return Bytes(sfnt("\0\x01\0\0"sv, 12, 192)); }},
    {"TrueTypeNoTables", [] { return Bytes(sfnt("\0\x01\0\0"sv, 0, 0)); }},
    {"CollectionWithoutFonts", [] { return edited(ttc, [](Bytes& b) { b[11] = 0; }); }},
    {"WoffUnknownFlavour", [] { return edited(woff, [](Bytes& b) { b[5] = 'X'; }); }},
};

class BrokenSignature : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenSignature, MatchesNothing) { EXPECT_THAT(candidate_extensions(GetParam().build()), IsEmpty()); }

INSTANTIATE_TEST_SUITE_P(FileSignatures, BrokenSignature, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

// --- Random bytes: what an encrypted file looks like ------------------------

// One wrong match lets the detector take an encrypted file for cleartext, and
// the file stays encrypted; so a whole tree's worth of heads must match nothing.
TEST(FileSignatures, RandomHeadsMatchNothing) {
  for (std::uint64_t seed = 1; seed <= 100000; ++seed) {
    const Bytes head = krelgen::random_bytes(seed, 4096);
    const std::vector<std::string_view> found = candidate_extensions(head);
    ASSERT_THAT(found, IsEmpty()) << "seed " << seed;
  }
}

TEST(FileSignatures, ShortRandomHeadsMatchNothing) {
  for (std::size_t size = 0; size <= 64; ++size) {
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
      const Bytes head = krelgen::random_bytes(seed * 1000 + size, size);
      ASSERT_THAT(candidate_extensions(head), IsEmpty()) << size << " bytes, seed " << seed;
    }
  }
}

// Signatures of one to three bytes turn up in random bytes all the time; the
// structure behind them must turn those down.
struct ShortMagic {
  const char* name;
  std::string_view bytes;
  std::size_t offset;
};

void PrintTo(const ShortMagic& c, std::ostream* os) { *os << c.name; }

class ShortSignatureOverRandomBytes : public ::testing::TestWithParam<ShortMagic> {};

TEST_P(ShortSignatureOverRandomBytes, MatchesNothing) {
  const ShortMagic& c = GetParam();
  for (std::uint64_t seed = 1; seed <= 20000; ++seed) {
    Bytes head = krelgen::random_bytes(seed, 4096);
    std::copy(c.bytes.begin(), c.bytes.end(), head.begin() + static_cast<std::ptrdiff_t>(c.offset));
    ASSERT_THAT(candidate_extensions(head), IsEmpty()) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSignatures, ShortSignatureOverRandomBytes,
                         ::testing::Values(ShortMagic{"Mz", "MZ"sv, 0}, ShortMagic{"Bmp", "BM"sv, 0},
                                           ShortMagic{"Icon", "\0\0\x01\0"sv, 0},
                                           ShortMagic{"Cursor", "\0\0\x02\0"sv, 0},
                                           ShortMagic{"Mp3Mpeg1", "\xFF\xFB"sv, 0},
                                           ShortMagic{"Mp3Mpeg1Crc", "\xFF\xFA"sv, 0},
                                           ShortMagic{"Mp3Mpeg2", "\xFF\xF3"sv, 0},
                                           ShortMagic{"Mp3Mpeg25", "\xFF\xE3"sv, 0},
                                           ShortMagic{"Adts", "\xFF\xF1"sv, 0},
                                           ShortMagic{"AdtsCrc", "\xFF\xF9"sv, 0},
                                           ShortMagic{"JpegApp0", "\xFF\xD8\xFF\xE0"sv, 0},
                                           ShortMagic{"JpegApp1", "\xFF\xD8\xFF\xE1"sv, 0},
                                           ShortMagic{"JpegTables", "\xFF\xD8\xFF\xDB"sv, 0},
                                           ShortMagic{"JpegHuffman", "\xFF\xD8\xFF\xC4"sv, 0},
                                           ShortMagic{"JpegFrame", "\xFF\xD8\xFF\xC0"sv, 0},
                                           ShortMagic{"JpegComment", "\xFF\xD8\xFF\xFE"sv, 0},
                                           ShortMagic{"TransportStream", "\x47"sv, 0},
                                           ShortMagic{"TimeCodedTransportStream", "\x47"sv, 4},
                                           ShortMagic{"TrueType", "\0\x01\0\0"sv, 0},
                                           ShortMagic{"MpegPack", "\0\0\x01\xBA"sv, 0},
                                           ShortMagic{"Zip", "PK"sv, 0},
                                           ShortMagic{"CafeBabe", "\xCA\xFE\xBA\xBE"sv, 0}),
                         [](const ::testing::TestParamInfo<ShortMagic>& info) { return std::string(info.param.name); });

// --- Nothing to recognise ---------------------------------------------------

struct Unknown {
  const char* name;
  Bytes bytes;
};

void PrintTo(const Unknown& c, std::ostream* os) { *os << c.name; }

class UnknownContent : public ::testing::TestWithParam<Unknown> {};

TEST_P(UnknownContent, MatchesNothing) { EXPECT_THAT(candidate_extensions(GetParam().bytes), IsEmpty()); }

INSTANTIATE_TEST_SUITE_P(
    FileSignatures, UnknownContent,
    ::testing::Values(Unknown{"Empty", {}}, Unknown{"Zeros", Bytes(4096, 0)}, Unknown{"OneZeroTarBlock", Bytes(512, 0)},
                      Unknown{"AllOnes", Bytes(4096, 0xFF)}, Unknown{"Text", krelgen::text_bytes(5, 4096)},
                      Unknown{"Spaces", Bytes(4096, ' ')}),
    [](const ::testing::TestParamInfo<Unknown>& info) { return std::string(info.param.name); });

}  // namespace
