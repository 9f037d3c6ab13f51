#include "jpeg_fixture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <memory>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace krelgen {
namespace {

constexpr std::size_t kOutputBlock = std::size_t{64} << 10;
constexpr std::size_t kMaxSegmentPayload = 65533;

std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The encoder and what its callbacks touch, outside the frame that calls
// setjmp.
struct Encoder {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  dadadev::Bytes out;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kOutputBlock);
  std::string error;
};

Encoder& encoder_of(j_common_ptr cinfo) noexcept { return *static_cast<Encoder*>(cinfo->client_data); }

void on_error(j_common_ptr cinfo) {
  Encoder& e = encoder_of(cinfo);
  {
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    e.error = text;
  }
  std::longjmp(e.jump, 1);
}

void on_message(j_common_ptr, int) {}

void on_init_destination(j_compress_ptr cinfo) {
  Encoder& e = encoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  e.destination.next_output_byte = e.block.data();
  e.destination.free_in_buffer = e.block.size();
}

boolean on_empty_output(j_compress_ptr cinfo) {
  Encoder& e = encoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  e.out.insert(e.out.end(), e.block.begin(), e.block.end());
  on_init_destination(cinfo);
  return TRUE;
}

void on_term_destination(j_compress_ptr cinfo) {
  Encoder& e = encoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  const std::size_t used = e.block.size() - e.destination.free_in_buffer;
  e.out.insert(e.out.end(), e.block.begin(), e.block.begin() + static_cast<std::ptrdiff_t>(used));
}

// A photo-like picture, one row at a time: per channel a slow gradient and
// two long waves, under noise of a few levels per pixel. The noise makes the
// entropy-coded data dense (about 1.5 bytes per pixel at quality 90); the
// smooth part makes the coefficients vary as a photo's do.
class Picture {
 public:
  Picture(const JpegFixture& f, int components) : f_(f), components_(components), state_(f.seed) {
    const double two_pi = 6.283185307179586;
    const std::uint64_t shape = splitmix(state_);
    for (int c = 0; c < components_; ++c) {
      const double phase = static_cast<double>((shape >> (8 * c)) & 0xFF) / 256.0 * two_pi;
      const double wave = 20.0 + static_cast<double>((shape >> (8 * c + 32)) & 0x1F);
      auto& across = across_[static_cast<std::size_t>(c)];
      across.resize(f.width);
      for (unsigned x = 0; x < f.width; ++x) {
        const double t = static_cast<double>(x) / std::max(1U, f.width);
        across[x] = 40.0 + 120.0 * t + 35.0 * std::sin(two_pi * t * 3.0 + phase) +
                    12.0 * std::sin(static_cast<double>(x) / wave + phase);
      }
      phases_[static_cast<std::size_t>(c)] = phase;
    }
    row_.resize(static_cast<std::size_t>(f.width) * static_cast<std::size_t>(components_));
  }

  [[nodiscard]] std::uint8_t* row(unsigned y) {
    const double two_pi = 6.283185307179586;
    const double t = static_cast<double>(y) / std::max(1U, f_.height);
    std::array<int, 3> down{};
    for (int c = 0; c < components_; ++c) {
      const double phase = phases_[static_cast<std::size_t>(c)];
      down[static_cast<std::size_t>(c)] =
          static_cast<int>(std::lround(50.0 * t - 25.0 + 30.0 * std::cos(two_pi * t * 2.0 + phase)));
    }
    std::uint64_t noise = 0;
    int noise_left = 0;
    std::size_t at = 0;
    for (unsigned x = 0; x < f_.width; ++x) {
      for (int c = 0; c < components_; ++c) {
        if (noise_left == 0) {
          noise = splitmix(state_);
          noise_left = 8;
        }
        const int n = static_cast<int>(noise & 0x3F) - 32;
        const bool white = (noise & 0x80) != 0;
        noise >>= 8;
        --noise_left;
        if (f_.extreme) {
          const unsigned quarter = x * 4 / std::max(1U, f_.width);
          row_[at++] = quarter == 0 ? 0 : quarter == 1 || white ? 255 : 0;
          continue;
        }
        const int value = static_cast<int>(across_[static_cast<std::size_t>(c)][x]) +
                          down[static_cast<std::size_t>(c)] + n;
        row_[at++] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
    }
    return row_.data();
  }

 private:
  const JpegFixture& f_;
  int components_;
  std::uint64_t state_;
  std::array<std::vector<double>, 3> across_;
  std::array<double, 3> phases_{};
  std::vector<std::uint8_t> row_;
};

std::vector<std::uint8_t> metadata_text(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view words[] = {"camera", "lens",  "exposure", "aperture", "focal", "length",
                                               "white",  "balance", "iso",    "flash",    "orientation", "gps"};
  std::vector<std::uint8_t> text;
  text.reserve(size);
  std::uint64_t state = seed ^ 0x6D657461ULL;
  while (text.size() < size) {
    const std::string_view word = words[splitmix(state) % std::size(words)];
    for (const char c : word) {
      if (text.size() < size) text.push_back(static_cast<std::uint8_t>(c));
    }
    if (text.size() < size) text.push_back(' ');
  }
  return text;
}

void put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// An Exif block as cameras write it, reduced to its thumbnail: a
// little-endian TIFF header, an empty first directory, and a second one
// naming the JPEG thumbnail that follows it.
std::vector<std::uint8_t> exif_with_thumbnail(const JpegFixture& f) {
  JpegFixture small;
  small.width = 160;
  small.height = 120;
  small.seed = f.seed + 1;
  small.quality = 75;
  const dadadev::Bytes thumbnail = make_jpeg(small);
  constexpr std::uint32_t ifd1 = 14;
  constexpr std::uint32_t thumbnail_at = ifd1 + 2 + 3 * 12 + 4;
  std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0x00};
  put32(exif, 8);     // the first directory
  put16(exif, 0);     // holds nothing
  put32(exif, ifd1);  // the next one
  put16(exif, 3);
  for (const auto& [tag, value] : {std::pair<unsigned, std::uint32_t>{0x0103, 6},  // compression: JPEG
                                   std::pair<unsigned, std::uint32_t>{0x0201, thumbnail_at},
                                   std::pair<unsigned, std::uint32_t>{0x0202, static_cast<std::uint32_t>(thumbnail.size())}}) {
    put16(exif, tag);
    put16(exif, 4);  // LONG
    put32(exif, 1);
    put32(exif, value);
  }
  put32(exif, 0);
  exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
  if (exif.size() > kMaxSegmentPayload) throw std::runtime_error("make_jpeg: the thumbnail does not fit its segment");
  return exif;
}

// The part that may be left by longjmp: no object with a destructor is
// created here but the picture, whose owner is the caller.
bool encode(Encoder& e, const JpegFixture& f, std::unique_ptr<Picture>& picture,
            const std::vector<std::uint8_t>& exif, const std::vector<std::uint8_t>& metadata,
            const std::vector<jpeg_scan_info>& scripts) {
  if (setjmp(e.jump) != 0) return false;
  jpeg_create_compress(&e.cinfo);
  e.cinfo.dest = &e.destination;
  e.cinfo.image_width = f.width;
  e.cinfo.image_height = f.height;
  e.cinfo.input_components = f.grayscale ? 1 : 3;
  e.cinfo.in_color_space = f.grayscale ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, f.quality, TRUE);
  e.cinfo.optimize_coding = f.optimize_coding ? TRUE : FALSE;
  e.cinfo.dct_method = JDCT_ISLOW;
  if (f.full_chroma && !f.grayscale) {
    for (int c = 0; c < e.cinfo.num_components; ++c) {
      e.cinfo.comp_info[c].h_samp_factor = 1;
      e.cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  e.cinfo.restart_interval = f.restart_interval;
  if (f.restart_interval == 0) e.cinfo.restart_in_rows = static_cast<int>(f.restart_rows);
  if (f.progressive) jpeg_simple_progression(&e.cinfo);
  if (f.many_scans) {
    e.cinfo.scan_info = scripts.data();
    e.cinfo.num_scans = static_cast<int>(scripts.size());
  }
  if (!exif.empty()) e.cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&e.cinfo, TRUE);
  if (!exif.empty()) jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  for (std::size_t at = 0; at < metadata.size(); at += kMaxSegmentPayload) {
    const std::size_t size = std::min(kMaxSegmentPayload, metadata.size() - at);
    jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, metadata.data() + at, static_cast<unsigned>(size));
  }
  picture = std::make_unique<Picture>(f, e.cinfo.input_components);
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    JSAMPROW row = picture->row(e.cinfo.next_scanline);
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

[[nodiscard]] unsigned be16(dadadev::ByteView b, std::size_t at) { return (unsigned{b[at]} << 8) | b[at + 1]; }

}  // namespace

std::ostream& operator<<(std::ostream& out, const JpegFixture& f) {
  out << f.width << 'x' << f.height << " seed " << f.seed << " quality " << f.quality;
  if (f.progressive) out << " progressive";
  if (f.grayscale) out << " grayscale";
  if (f.full_chroma) out << " 4:4:4";
  if (f.optimize_coding) out << " optimized";
  if (f.restart_interval != 0) out << " restart every " << f.restart_interval << " MCUs";
  if (f.restart_interval == 0 && f.restart_rows != 0) out << " restart every " << f.restart_rows << " rows";
  if (f.metadata_bytes != 0) out << " metadata " << f.metadata_bytes;
  if (f.exif_thumbnail) out << " thumbnail";
  if (f.trailing_bytes != 0) out << " trailing " << f.trailing_bytes;
  if (f.extreme) out << " extreme";
  if (f.many_scans) out << " many scans";
  return out;
}

dadadev::Bytes make_jpeg(const JpegFixture& f) {
  auto e = std::make_unique<Encoder>();
  e->cinfo.err = jpeg_std_error(&e->errors);
  e->errors.error_exit = on_error;
  e->errors.emit_message = on_message;
  e->cinfo.client_data = e.get();
  e->destination.init_destination = on_init_destination;
  e->destination.empty_output_buffer = on_empty_output;
  e->destination.term_destination = on_term_destination;
  // About what a photo takes, but no more than a large one: libjpeg refuses
  // absurd frames itself.
  e->out.reserve(std::min<std::size_t>(static_cast<std::size_t>(f.width) * f.height, std::size_t{64} << 20) +
                 f.metadata_bytes + f.trailing_bytes + 4096);

  const std::vector<std::uint8_t> metadata = metadata_text(f.metadata_bytes, f.seed);
  std::unique_ptr<Picture> picture;
  std::vector<jpeg_scan_info> scripts;
  if (f.many_scans) {
    if (!f.grayscale) throw std::runtime_error("make_jpeg: many_scans is for grayscale pictures");
    scripts.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) {
      scripts.push_back({1, {0, 0, 0, 0}, k, k, 0, 9});
      for (int bit = 9; bit > 0; --bit) scripts.push_back({1, {0, 0, 0, 0}, k, k, bit, bit - 1});
    }
  }
  const std::vector<std::uint8_t> exif = f.exif_thumbnail ? exif_with_thumbnail(f) : std::vector<std::uint8_t>{};
  const bool encoded = encode(*e, f, picture, exif, metadata, scripts);
  jpeg_destroy_compress(&e->cinfo);
  if (!encoded) throw std::runtime_error("make_jpeg: " + e->error);

  std::uint64_t state = f.seed ^ 0x7461696CULL;
  for (std::size_t k = 0; k < f.trailing_bytes; ++k) e->out.push_back(static_cast<std::uint8_t>(splitmix(state)));
  return std::move(e->out);
}

std::vector<JpegScan> jpeg_scans(dadadev::ByteView b) {
  std::vector<JpegScan> scans;
  std::size_t at = 2;
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF) return scans;
    const unsigned marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0xD9) return scans;
    if (at + 4 > b.size()) return scans;
    const std::size_t next = at + 2 + be16(b, at + 2);
    if (marker != 0xDA) {
      at = next;
      continue;
    }
    JpegScan scan{next, next};
    while (scan.end + 1 < b.size() &&
           !(b[scan.end] == 0xFF && b[scan.end + 1] != 0x00 && (b[scan.end + 1] < 0xD0 || b[scan.end + 1] > 0xD7))) {
      ++scan.end;
    }
    if (scan.end + 1 >= b.size()) scan.end = b.size();
    scans.push_back(scan);
    at = scan.end;
  }
  return scans;
}

std::size_t jpeg_image_end(dadadev::ByteView b) {
  const std::vector<JpegScan> scans = jpeg_scans(b);
  if (scans.empty()) return 0;
  const std::size_t at = scans.back().end;
  return at + 1 < b.size() && b[at] == 0xFF && b[at + 1] == 0xD9 ? at + 2 : 0;
}

}  // namespace krelgen
