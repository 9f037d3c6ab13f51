#include "png_layout.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "png_blocks.hpp"

namespace dadadev::detail {

void PngLayout::fail(std::string problem) {
  step_ = Step::broken;
  problem_ = std::move(problem);
}

void PngLayout::start_block() {
  const std::uint32_t length = png::big_endian(std::span<const std::uint8_t, 4>(field_.data(), 4));
  const std::uint32_t type = png::big_endian(std::span<const std::uint8_t, 4>(field_.data() + 4, 4));
  block_begin_ = offset_ - png::header_size;
  if (length > png::max_length) return fail("a block length past 2^31-1");
  if (!png::valid_type(type)) return fail("a block type that is not four letters");
  if ((blocks_ == 0) != (type == png::ihdr)) return fail("a header block out of place");
  if (type == png::ihdr && length != 13) return fail("a header block of the wrong length");
  if (type == png::iend && length != 0) return fail("an end block with data");
  ++blocks_;
  block_length_ = length;
  block_type_ = type;
  data_left_ = length;
  crc_ = png::crc32(0, std::span<const std::uint8_t>(field_.data() + 4, 4));
  step_ = length == 0 ? Step::crc : Step::data;
}

void PngLayout::end_block() {
  if (png::big_endian(std::span<const std::uint8_t, 4>(field_.data(), 4)) != crc_)
    return fail("a block whose CRC-32 does not hold");
  step_ = block_type_ == png::iend ? Step::ended : Step::header;
}

void PngLayout::read(std::span<const std::uint8_t> plain) {
  while (!plain.empty() && step_ != Step::ended && step_ != Step::broken) {
    if (step_ == Step::data) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, plain.size()));
      crc_ = png::crc32(crc_, plain.first(n));
      data_left_ -= n;
      offset_ += n;
      plain = plain.subspan(n);
      if (data_left_ == 0) step_ = Step::crc;
      continue;
    }
    // The signature, a header or a CRC: fixed fields that may straddle pieces.
    const std::size_t wanted = step_ == Step::crc ? png::crc_size : png::header_size;
    const std::size_t n = std::min(wanted - field_size_, plain.size());
    std::memcpy(field_.data() + field_size_, plain.data(), n);
    field_size_ += n;
    offset_ += n;
    plain = plain.subspan(n);
    if (field_size_ < wanted) break;
    field_size_ = 0;
    if (step_ == Step::signature) {
      if (field_ != png::signature) fail("no PNG signature");
      else step_ = Step::header;
    } else if (step_ == Step::header) {
      start_block();
    } else {
      end_block();
    }
  }
  offset_ += plain.size();  // past the end block, or broken: counted, not read
}

PngLayout::Where PngLayout::where() const noexcept {
  switch (step_) {
    case Step::data:
      return block_type_ == png::idat ? Where::picture_data : Where::header;
    case Step::ended:
      return Where::ended;
    case Step::broken:
      return Where::broken;
    default:
      return Where::header;
  }
}

std::uint64_t PngLayout::offset() const noexcept { return offset_; }

const std::string& PngLayout::problem() const noexcept { return problem_; }

std::vector<PredictedBytes> PngLayout::predicted_headers(std::uint64_t begin, std::uint64_t end,
                                                         std::uint64_t file_size) const {
  std::vector<PredictedBytes> predicted;
  // Only from inside a run of image-data blocks whose length is known.
  const bool in_run = step_ == Step::data || step_ == Step::crc || (step_ == Step::header && blocks_ > 0);
  if (!in_run || block_type_ != png::idat || block_length_ == 0 || begin >= end) return predicted;
  const std::uint64_t stride = std::uint64_t{block_length_} + png::frame_size;
  // A header is predicted only when its whole block, one more block and the
  // end block fit in the file: the last image-data block, shorter than the
  // others, is never taken for a full one. Another block after the image
  // data, or bytes after the end block, may still make one prediction wrong;
  // the proof of the cycle catches that.
  const std::uint64_t tail = stride + 2 * png::frame_size;
  if (file_size < tail) return predicted;
  const std::uint64_t last_start = file_size - tail;  // the last offset a predicted header may start at
  std::uint64_t at = block_begin_ + stride;
  if (at > last_start) return predicted;

  Bytes header(png::header_size);
  for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(block_length_ >> (24 - 8 * i));
  for (std::size_t i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(png::idat >> (24 - 8 * i));
  // What of the next header was read already must agree.
  if (step_ == Step::header && !std::equal(field_.begin(), field_.begin() + static_cast<std::ptrdiff_t>(field_size_),
                                           header.begin()))
    return predicted;

  if (at + png::header_size <= begin) {
    const std::uint64_t skipped = (begin - (at + png::header_size)) / stride + 1;
    if (skipped > (last_start - at) / stride) return predicted;
    at += skipped * stride;
  }
  for (; at <= last_start && at < end; at += stride) {
    const std::uint64_t from = std::max(at, begin);
    const std::uint64_t to = std::min(at + png::header_size, end);
    if (from >= to) continue;
    PredictedBytes bytes;
    bytes.offset = from;
    bytes.bytes.assign(header.begin() + static_cast<std::ptrdiff_t>(from - at),
                       header.begin() + static_cast<std::ptrdiff_t>(to - at));
    predicted.push_back(std::move(bytes));
    if (last_start - at < stride) break;
  }
  return predicted;
}

}  // namespace dadadev::detail
