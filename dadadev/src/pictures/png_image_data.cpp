#include "png_image_data.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <new>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

#include "png_blocks.hpp"

namespace dadadev::detail::png {

std::optional<ImageRows> ImageRows::of(std::span<const std::uint8_t, 13> header, std::string& problem) {
  const std::uint32_t width = big_endian(header.subspan<0, 4>());
  const std::uint32_t height = big_endian(header.subspan<4, 4>());
  const std::uint8_t depth = header[8];
  const std::uint8_t colour = header[9];
  if (width == 0 || height == 0 || width > max_length || height > max_length) {
    problem = "a header block with a width or height of 0 or past 2^31-1";
    return std::nullopt;
  }
  const auto depth_is = [depth](std::initializer_list<std::uint8_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
  };
  std::uint32_t channels = 0;
  switch (colour) {
    case 0: channels = depth_is({1, 2, 4, 8, 16}) ? 1 : 0; break;
    case 2: channels = depth_is({8, 16}) ? 3 : 0; break;
    case 3: channels = depth_is({1, 2, 4, 8}) ? 1 : 0; break;
    case 4: channels = depth_is({8, 16}) ? 2 : 0; break;
    case 6: channels = depth_is({8, 16}) ? 4 : 0; break;
    default: break;
  }
  if (channels == 0) {
    problem = "a header block with an unknown colour type or bit depth";
    return std::nullopt;
  }
  if (header[10] != 0 || header[11] != 0 || header[12] > 1) {
    problem = "a header block with an unknown compression, filter or interlace method";
    return std::nullopt;
  }
  ImageRows rows;
  rows.palette_ = colour == 3;
  const std::uint64_t pixel_bits = std::uint64_t{channels} * depth;
  const auto add_pass = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t dx, std::uint32_t dy) {
    const std::uint64_t columns = width > x0 ? (std::uint64_t{width} - x0 + dx - 1) / dx : 0;
    const std::uint64_t lines = height > y0 ? (std::uint64_t{height} - y0 + dy - 1) / dy : 0;
    if (columns > 0 && lines > 0) rows.passes_.push_back({lines, 1 + (columns * pixel_bits + 7) / 8});
  };
  if (header[12] == 0) {
    add_pass(0, 0, 1, 1);
  } else {
    add_pass(0, 0, 8, 8);
    add_pass(4, 0, 8, 8);
    add_pass(0, 4, 4, 8);
    add_pass(2, 0, 4, 4);
    add_pass(0, 2, 2, 4);
    add_pass(1, 0, 2, 2);
    add_pass(0, 1, 1, 2);
  }
  rows.lines_left_ = rows.passes_.front().lines;
  return rows;
}

bool ImageRows::take(std::span<const std::uint8_t> data, std::string& problem) {
  while (!data.empty()) {
    if (pass_ == passes_.size()) {
      problem = "more image data than the image holds";
      return false;
    }
    if (row_left_ == 0) {
      if (data.front() > 4) {
        problem = "a row with an unknown filter";
        return false;
      }
      row_left_ = passes_[pass_].row_bytes;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(row_left_, data.size()));
    row_left_ -= n;
    data = data.subspan(n);
    if (row_left_ == 0 && --lines_left_ == 0 && ++pass_ < passes_.size()) lines_left_ = passes_[pass_].lines;
  }
  return true;
}

void ImageStream::EndInflate::operator()(z_stream_s* stream) const noexcept {
  inflateEnd(stream);
  std::default_delete<z_stream_s>{}(stream);
}

ImageStream::ImageStream(ImageRows rows) : rows_(std::move(rows)) {
  auto stream = std::make_unique<z_stream_s>();
  if (inflateInit(stream.get()) != Z_OK) throw std::bad_alloc();
  stream_.reset(stream.release());
}

ImageStream::Inflater ImageStream::copy_of(const Inflater& stream) {
  if (!stream) return nullptr;
  auto copy = std::make_unique<z_stream_s>();
  // The copy holds its own state and window: the two go on independently.
  if (inflateCopy(copy.get(), stream.get()) != Z_OK) throw std::bad_alloc();
  return Inflater(copy.release());
}

ImageStream::ImageStream(const ImageStream& other)
    : rows_(other.rows_), stream_(copy_of(other.stream_)), ended_(other.ended_) {}

ImageStream& ImageStream::operator=(const ImageStream& other) {
  if (this != &other) *this = ImageStream(other);
  return *this;
}

bool ImageStream::feed(std::span<const std::uint8_t> in, std::string& problem) {
  if (in.empty()) return true;
  if (ended_ || !stream_) {
    problem = "image data after the end of its stream";
    return false;
  }
  // The inflated bytes are only followed, not kept: a small buffer on the
  // stack keeps the state itself small to copy.
  std::array<std::uint8_t, 32 * 1024> out;
  z_stream_s& stream = *stream_;
  const auto fail = [&](std::string why) {
    problem = std::move(why);
    stream_.reset();
    return false;
  };
  while (!in.empty()) {
    // zlib counts in uInt: larger spans go through in pieces.
    const std::size_t given = std::min<std::size_t>(in.size(), std::size_t{1} << 30);
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(given);
    for (;;) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = out.size() - stream.avail_out;
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      // The rows see what was inflated before the stream's own verdict, so
      // that the first fault in the data is the one named however the input
      // was cut.
      if (!rows_.take(std::span<const std::uint8_t>(out.data(), produced), problem)) return fail(std::move(problem));
      if (status == Z_NEED_DICT) return fail("image data that needs a preset dictionary");
      if (status == Z_DATA_ERROR || status == Z_STREAM_ERROR)
        return fail("image data that does not inflate (" + std::string(stream.msg ? stream.msg : "zlib error") + ")");
      if (status == Z_STREAM_END) {
        ended_ = true;
        const bool trailing = stream.avail_in > 0 || given < in.size();
        stream_.reset();
        if (!rows_.full()) {
          problem = "image data that ends before the image is full";
          return false;
        }
        if (trailing) {
          problem = "image data after the end of its stream";
          return false;
        }
        return true;
      }
      // Z_OK or Z_BUF_ERROR: done with this input once the output has room left.
      if (stream.avail_in == 0 && stream.avail_out > 0) break;
      // Input left and room for output, yet no way on: never silently
      // leave bytes unchecked.
      if (status == Z_BUF_ERROR && stream.avail_out > 0) return fail("image data that does not inflate (stalled)");
    }
    in = in.subspan(given);
  }
  return true;
}

}  // namespace dadadev::detail::png
