#pragma once
// A PNG's image data checked as it comes: the zlib stream of its image-data
// blocks inflated piece by piece into the rows its header block lays out.
// Copyable mid-stream, so that a candidate continuation can be tried on a
// copy; bounded in memory (zlib's window and state, a few passes).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct z_stream_s;

namespace dadadev::detail::png {

// The rows the header block lays out, one pass or the seven of interlacing,
// each row a filter byte and the row's bytes: the inflated data must fill
// them exactly.
class ImageRows {
 public:
  /// The rows of the header block `header` (its 13 bytes of data); empty
  /// with `problem` set when no decoder would accept it.
  [[nodiscard]] static std::optional<ImageRows> of(std::span<const std::uint8_t, 13> header, std::string& problem);

  [[nodiscard]] bool palette() const noexcept { return palette_; }

  /// Follows `data`, the next inflated bytes; false with `problem` set when
  /// a row starts with an unknown filter or the image is already full.
  [[nodiscard]] bool take(std::span<const std::uint8_t> data, std::string& problem);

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
// output followed by the rows and otherwise dropped. A moved-from stream
// may only be assigned or destroyed.
class ImageStream {
 public:
  explicit ImageStream(ImageRows rows);
  ImageStream(const ImageStream& other);
  ImageStream& operator=(const ImageStream& other);
  ImageStream(ImageStream&&) noexcept = default;
  ImageStream& operator=(ImageStream&&) noexcept = default;
  ~ImageStream() = default;

  [[nodiscard]] bool ended() const noexcept { return ended_; }
  [[nodiscard]] bool palette() const noexcept { return rows_.palette(); }

  /// Inflates the next bytes of the stream; false with `problem` set when
  /// they are not the continuation of a valid one. After a false, the
  /// stream is spent: feed it no more.
  [[nodiscard]] bool feed(std::span<const std::uint8_t> in, std::string& problem);

 private:
  struct EndInflate {
    void operator()(z_stream_s* stream) const noexcept;
  };
  using Inflater = std::unique_ptr<z_stream_s, EndInflate>;
  [[nodiscard]] static Inflater copy_of(const Inflater& stream);

  ImageRows rows_;
  Inflater stream_;  // released once the stream ends or fails
  bool ended_ = false;
};

}  // namespace dadadev::detail::png
