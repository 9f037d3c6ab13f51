#include "png_proof.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "dadadev/bytes.hpp"
#include "png_blocks.hpp"

namespace dadadev::detail {
namespace {

constexpr std::size_t piece_size = 64 * 1024;

// The file's cleartext read in order, in pieces of bounded size, up to the
// end of the prefix or of the file, whichever comes first.
class Cursor {
 public:
  Cursor(const PlainReader& read, std::uint64_t end) : read_(read), end_(end), buffer_(piece_size) {}

  [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }

  /// Up to `wanted` of the next bytes, consumed; empty at the end.
  [[nodiscard]] std::span<const std::uint8_t> next(std::uint64_t wanted) {
    if (begin_ == size_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - std::min(end_, offset_)));
      begin_ = 0;
      size_ = want == 0 ? 0 : read_(offset_, std::span<std::uint8_t>(buffer_.data(), want));
      size_ = std::min(size_, want);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, size_ - begin_));
    const std::span<const std::uint8_t> bytes(buffer_.data() + begin_, n);
    begin_ += n;
    offset_ += n;
    return bytes;
  }

  /// Fills `out` from the next bytes; how many it got, fewer only at the end.
  [[nodiscard]] std::size_t take(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const auto bytes = next(out.size() - got);
      if (bytes.empty()) break;
      std::memcpy(out.data() + got, bytes.data(), bytes.size());
      got += bytes.size();
    }
    return got;
  }

 private:
  const PlainReader& read_;
  std::uint64_t end_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t size_ = 0;
  std::uint64_t offset_ = 0;
};

// The rows the header block lays out, one pass or the seven of interlacing,
// each row a filter byte and the row's bytes: the inflated data must fill
// them exactly.
class ImageRows {
 public:
  /// The rows of the header block `header` (its 13 bytes of data); empty
  /// with `problem` set when no decoder would accept it.
  [[nodiscard]] static std::optional<ImageRows> of(std::span<const std::uint8_t, 13> header, std::string& problem) {
    const std::uint32_t width = png::big_endian(header.subspan<0, 4>());
    const std::uint32_t height = png::big_endian(header.subspan<4, 4>());
    const std::uint8_t depth = header[8];
    const std::uint8_t colour = header[9];
    if (width == 0 || height == 0 || width > png::max_length || height > png::max_length) {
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

  [[nodiscard]] bool palette() const noexcept { return palette_; }

  /// Follows `data`, the next inflated bytes; false with `problem` set when
  /// a row starts with an unknown filter or the image is already full.
  [[nodiscard]] bool take(std::span<const std::uint8_t> data, std::string& problem) {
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

  [[nodiscard]] bool full() const noexcept { return pass_ == passes_.size(); }

 private:
  struct Pass {
    std::uint64_t lines = 0;
    std::uint64_t row_bytes = 0;  // the filter byte included
  };
  std::vector<Pass> passes_;
  std::size_t pass_ = 0;
  std::uint64_t lines_left_ = 0;
  std::uint64_t row_left_ = 0;  // 0: the next byte is a row's filter
  bool palette_ = false;
};

// The zlib stream of the image data, inflated as its pieces come, its
// output followed by the rows and otherwise dropped.
class ImageStream {
 public:
  explicit ImageStream(ImageRows rows) : rows_(std::move(rows)), out_(piece_size) {
    if (inflateInit(&stream_) != Z_OK) throw std::bad_alloc();
  }
  ~ImageStream() { inflateEnd(&stream_); }
  ImageStream(const ImageStream&) = delete;
  ImageStream& operator=(const ImageStream&) = delete;

  [[nodiscard]] bool ended() const noexcept { return ended_; }
  [[nodiscard]] bool palette() const noexcept { return rows_.palette(); }

  /// Inflates the next bytes of the stream; false with `problem` set when
  /// they are not the continuation of a valid one.
  [[nodiscard]] bool feed(std::span<const std::uint8_t> in, std::string& problem) {
    if (in.empty()) return true;
    if (ended_) {
      problem = "image data after the end of its stream";
      return false;
    }
    stream_.next_in = in.data();
    stream_.avail_in = static_cast<uInt>(in.size());  // at most a piece
    for (;;) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int status = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - stream_.avail_out;
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      if (status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_STREAM_ERROR) {
        problem = status == Z_NEED_DICT ? std::string("image data that needs a preset dictionary")
                                        : "image data that does not inflate (" +
                                              std::string(stream_.msg ? stream_.msg : "zlib error") + ")";
        return false;
      }
      if (!rows_.take(std::span<const std::uint8_t>(out_.data(), produced), problem)) return false;
      if (status == Z_STREAM_END) {
        ended_ = true;
        if (stream_.avail_in > 0) {
          problem = "image data after the end of its stream";
          return false;
        }
        if (!rows_.full()) {
          problem = "image data that ends before the image is full";
          return false;
        }
        return true;
      }
      // Z_OK or Z_BUF_ERROR: done with this input once the output has room left.
      if (stream_.avail_in == 0 && stream_.avail_out > 0) return true;
    }
  }

 private:
  ImageRows rows_;
  Bytes out_;
  z_stream stream_{};
  bool ended_ = false;
};

constexpr std::uint32_t plte = png::type_code('P', 'L', 'T', 'E');

}  // namespace

PngCheck check_png_prefix(const PlainReader& read, std::uint64_t prefix_end) {
  PngCheck check;
  Cursor cursor(read, prefix_end);
  const auto finish = [&](std::string problem) {
    check.verdict = problem.empty() ? PngCheck::Verdict::clean : PngCheck::Verdict::damaged;
    check.message = std::move(problem);
    return check;
  };

  std::array<std::uint8_t, 8> field{};
  const std::size_t signature_bytes = cursor.take(field);
  if (!std::equal(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(signature_bytes), png::signature.begin()))
    return finish("no PNG signature");
  if (signature_bytes < field.size()) return finish({});
  check.crc_checked_end = field.size();

  std::optional<ImageStream> image;
  std::array<std::uint8_t, 13> header{};
  bool palette_seen = false;
  std::string problem;
  for (std::uint64_t blocks = 0;; ++blocks) {
    if (cursor.take(field) < field.size()) return finish({});
    const std::uint32_t length = png::big_endian(std::span<const std::uint8_t, 4>(field.data(), 4));
    const std::uint32_t type = png::big_endian(std::span<const std::uint8_t, 4>(field.data() + 4, 4));
    if (length > png::max_length) return finish("a block length past 2^31-1");
    if (!png::valid_type(type)) return finish("a block type that is not four letters");
    if ((blocks == 0) != (type == png::ihdr)) return finish("a header block out of place");
    if (type == png::ihdr && length != header.size()) return finish("a header block of the wrong length");
    if (type == png::iend && length != 0) return finish("an end block with data");
    if (type == png::iend && !(image && image->ended())) return finish("the end block comes before the image data ends");
    if (type == png::idat && image && image->palette() && !palette_seen)
      return finish("image data of a palette image before its palette");
    if (type == plte) palette_seen = true;

    std::uint32_t crc = png::crc32(0, std::span<const std::uint8_t>(field.data() + 4, 4));
    for (std::uint64_t done = 0; done < length;) {
      const auto bytes = cursor.next(length - done);
      if (bytes.empty()) return finish({});  // the block goes on past the prefix
      crc = png::crc32(crc, bytes);
      if (type == png::ihdr) std::memcpy(header.data() + done, bytes.data(), bytes.size());
      if (type == png::idat && !image->feed(bytes, problem)) return finish(std::move(problem));
      done += bytes.size();
    }
    std::array<std::uint8_t, 4> stored{};
    if (cursor.take(stored) < stored.size()) return finish({});
    if (png::big_endian(stored) != crc) return finish("a block whose CRC-32 does not hold");
    check.crc_checked_end = cursor.offset();

    if (type == png::idat) ++check.blocks_checked;
    if (type == png::ihdr) {
      auto rows = ImageRows::of(header, problem);
      if (!rows) return finish(std::move(problem));
      image.emplace(std::move(*rows));
    }
    if (type == png::iend) {
      check.image_ended = true;
      return finish({});
    }
  }
}

}  // namespace dadadev::detail
