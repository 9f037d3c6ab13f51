#include "jpeg_encoder.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// After <cstdio>: the encoder's header uses FILE and size_t without them.
#include <jpeglib.h>

#include "krel_model.hpp"

namespace pictures_test {

dadadev::Bytes encode_jpeg(const EncoderSettings& settings, dadadev::ByteView app1) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(settings.width);
  cinfo.image_height = static_cast<JDIMENSION>(settings.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, settings.quality, TRUE);
  if (settings.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_interval = settings.restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  if (!app1.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  const std::size_t row_size = settings.width * 3;
  const dadadev::Bytes noise = krelgen::random_bytes(settings.seed, row_size * settings.height);
  dadadev::Bytes row(row_size);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::size_t y = cinfo.next_scanline;
    for (std::size_t x = 0; x < row_size; ++x) {
      const unsigned gradient = static_cast<unsigned>((x / 3 + y) % 256);
      const unsigned wobble = noise[y * row_size + x] * settings.noise / 256;
      row[x] = static_cast<std::uint8_t>((gradient * (255 - settings.noise) / 255 + wobble) % 256);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  dadadev::Bytes file(out, out + out_size);
  std::free(out);
  return file;
}

}  // namespace pictures_test
