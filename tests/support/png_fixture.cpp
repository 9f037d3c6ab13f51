#include "png_fixture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "krel_model.hpp"

namespace testing_support {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A sample of the picture: smooth shading that drifts across it, plus sensor
// noise, so that it compresses about as badly as a photo does.
std::uint16_t sample(const PngFixture& f, std::uint32_t x, std::uint32_t y, std::uint32_t channel) {
  const std::uint64_t noise = mix(f.seed ^ (std::uint64_t{y} << 40) ^ (std::uint64_t{x} << 8) ^ channel);
  const std::uint32_t shade = (x * (3 + channel) + y * 2 + ((x / 16) * (y / 16)) % 97 + channel * 50) & 0xFF;
  const int value = static_cast<int>(shade) + static_cast<int>(noise % 25) - 12;
  const auto byte = static_cast<std::uint16_t>(std::clamp(value, 0, 255));
  return f.bit_depth == 16 ? static_cast<std::uint16_t>(byte << 8 | (noise >> 32 & 0xFF)) : byte;
}

std::uint32_t channels_of(PngColour colour) {
  switch (colour) {
    case PngColour::grey: return 1;
    case PngColour::rgb: return 3;
    case PngColour::palette: return 1;
    case PngColour::grey_alpha: return 2;
    case PngColour::rgba: return 4;
  }
  return 1;
}

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The filtered rows of every pass, each a filter byte and the row; the
// filter changes from row to row so that every kind is written.
dadadev::Bytes filtered_rows(const PngFixture& f) {
  const std::uint32_t channels = channels_of(f.colour);
  const std::size_t sample_bytes = f.bit_depth / 8;
  const std::size_t pixel_bytes = channels * sample_bytes;
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  std::vector<Pass> passes;
  if (f.interlaced)
    passes = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  else
    passes = {{0, 0, 1, 1}};
  dadadev::Bytes out;
  std::size_t row_number = 0;
  for (const Pass& pass : passes) {
    if (f.width <= pass.x0 || f.height <= pass.y0) continue;
    const std::size_t columns = (f.width - pass.x0 + pass.dx - 1) / pass.dx;
    std::vector<std::uint8_t> previous(columns * pixel_bytes, 0), row(columns * pixel_bytes);
    for (std::uint32_t y = pass.y0; y < f.height; y += pass.dy) {
      for (std::size_t i = 0; i < columns; ++i) {
        const auto x = static_cast<std::uint32_t>(pass.x0 + i * pass.dx);
        for (std::uint32_t c = 0; c < channels; ++c) {
          const std::uint16_t value = sample(f, x, y, c);
          std::uint8_t* at = &row[i * pixel_bytes + c * sample_bytes];
          if (sample_bytes == 2) {
            at[0] = static_cast<std::uint8_t>(value >> 8);
            at[1] = static_cast<std::uint8_t>(value);
          } else {
            at[0] = static_cast<std::uint8_t>(value);
          }
        }
      }
      const auto filter = static_cast<std::uint8_t>(row_number++ % 5);
      out.push_back(filter);
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::uint8_t a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
        const std::uint8_t b = previous[i];
        const std::uint8_t c = i >= pixel_bytes ? previous[i - pixel_bytes] : 0;
        const std::uint8_t predictor = filter == 0   ? 0
                                       : filter == 1 ? a
                                       : filter == 2 ? b
                                       : filter == 3 ? static_cast<std::uint8_t>((a + b) / 2)
                                                     : paeth(a, b, c);
        out.push_back(static_cast<std::uint8_t>(row[i] - predictor));
      }
      previous.swap(row);
    }
  }
  return out;
}

dadadev::Bytes deflated(const dadadev::Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  dadadev::Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("png fixture: compress2 failed");
  out.resize(size);
  return out;
}

void put32(dadadev::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_block(dadadev::Bytes& out, std::string_view type, dadadev::ByteView data) {
  if (type.size() != 4) throw std::invalid_argument("png fixture: a block type has four letters");
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typed = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + typed, static_cast<uInt>(4 + data.size()))));
}

dadadev::Bytes extra_data(const PngExtraBlock& block, std::uint64_t seed) {
  std::string head;
  if (block.type == "tEXt") head = std::string("Comment", 7) + '\0';
  if (block.type == "iTXt") head = std::string("Comment", 7) + std::string(4, '\0');
  const bool text = !head.empty();
  dadadev::Bytes data(head.begin(), head.end());
  data.resize(std::min(data.size(), block.size));
  if (data.size() < block.size) {
    const auto rest = text ? krelgen::text_bytes(seed, block.size - data.size())
                           : krelgen::random_bytes(seed, block.size - data.size());
    data.insert(data.end(), rest.begin(), rest.end());
  }
  return data;
}

}  // namespace

dadadev::Bytes make_png(const PngFixture& f) {
  if (f.bit_depth != 8 && (f.bit_depth != 16 || f.colour == PngColour::palette))
    throw std::invalid_argument("png fixture: bit depth 8, or 16 without a palette");
  const dadadev::Bytes image = deflated(filtered_rows(f));

  dadadev::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  dadadev::Bytes header;
  put32(header, f.width);
  put32(header, f.height);
  header.insert(header.end(), {f.bit_depth, static_cast<std::uint8_t>(f.colour), 0, 0,
                               static_cast<std::uint8_t>(f.interlaced ? 1 : 0)});
  put_block(out, "IHDR", header);
  if (f.colour == PngColour::palette) {
    dadadev::Bytes palette(768);
    for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i * 7 / 3);
    put_block(out, "PLTE", palette);
  }

  std::size_t extra_seed = 0;
  const auto put_extras_before = [&](std::size_t idat) {
    for (const PngExtraBlock& block : f.extra_blocks)
      if (block.before_idat == idat) put_block(out, block.type, extra_data(block, f.seed * 31 + ++extra_seed));
  };
  std::size_t at = 0, index = 0;
  while (at < image.size()) {
    put_extras_before(index);
    std::size_t size = index >= f.resize_from_idat ? f.resized_idat_size : f.idat_size;
    if (size == 0) size = image.size();
    const std::size_t n = std::min(size, image.size() - at);
    put_block(out, "IDAT", dadadev::ByteView(image).subspan(at, n));
    at += n;
    ++index;
  }
  for (const PngExtraBlock& block : f.extra_blocks)
    if (block.before_idat >= index) put_block(out, block.type, extra_data(block, f.seed * 31 + ++extra_seed));
  put_block(out, "IEND", {});
  const auto after = krelgen::random_bytes(f.seed * 131 + 7, f.bytes_after_end);
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

std::vector<PngBlockPlace> png_blocks(dadadev::ByteView png) {
  std::vector<PngBlockPlace> blocks;
  std::uint64_t at = 8;
  while (at + 12 <= png.size()) {
    PngBlockPlace block;
    block.offset = at;
    block.length = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
                   png[at + 3];
    block.type.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
    blocks.push_back(block);
    if (block.type == "IEND") break;
    at += 12 + std::uint64_t{block.length};
  }
  return blocks;
}

}  // namespace testing_support
