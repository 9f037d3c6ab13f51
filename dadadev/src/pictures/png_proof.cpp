#include "png_proof.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dadadev/bytes.hpp"
#include "png_blocks.hpp"

namespace dadadev::detail {
namespace {

constexpr std::size_t piece_size = 64 * 1024;
constexpr std::uint32_t plte = png::type_code('P', 'L', 'T', 'E');

}  // namespace

bool PngProofState::fail(std::string problem) {
  phase_ = Phase::damaged;
  message_ = std::move(problem);
  image_.reset();  // its window is of no more use
  return false;
}

void PngProofState::consume(std::span<const std::uint8_t>& plain, std::size_t n) noexcept {
  plain = plain.subspan(n);
  offset_ += n;
}

bool PngProofState::fill_field(std::span<const std::uint8_t>& plain, std::size_t size) {
  const std::size_t n = std::min(size - field_filled_, plain.size());
  std::memcpy(field_.data() + field_filled_, plain.data(), n);
  field_filled_ += n;
  consume(plain, n);
  if (field_filled_ < size) return false;
  field_filled_ = 0;
  return true;
}

// The block's length and type are in field_: the checks that need no more.
bool PngProofState::start_block() {
  length_ = png::big_endian(std::span<const std::uint8_t, 4>(field_.data(), 4));
  type_ = png::big_endian(std::span<const std::uint8_t, 4>(field_.data() + 4, 4));
  const bool first = blocks_++ == 0;
  if (length_ > png::max_length) return fail("a block length past 2^31-1");
  if (!png::valid_type(type_)) return fail("a block type that is not four letters");
  if (first != (type_ == png::ihdr)) return fail("a header block out of place");
  if (type_ == png::ihdr && length_ != header_.size()) return fail("a header block of the wrong length");
  if (type_ == png::iend && length_ != 0) return fail("an end block with data");
  if (type_ == png::iend && !(image_ && image_->ended())) return fail("the end block comes before the image data ends");
  if (type_ == png::idat && image_ && image_->palette() && !palette_seen_)
    return fail("image data of a palette image before its palette");
  if (type_ == plte) palette_seen_ = true;
  crc_ = png::crc32(0, std::span<const std::uint8_t>(field_.data() + 4, 4));
  data_done_ = 0;
  phase_ = length_ == 0 ? Phase::block_crc : Phase::block_data;
  return true;
}

// The block's stored CRC-32 is in field_.
bool PngProofState::end_block() {
  if (png::big_endian(std::span<const std::uint8_t, 4>(field_.data(), 4)) != crc_)
    return fail("a block whose CRC-32 does not hold");
  crc_checked_end_ = offset_;
  phase_ = Phase::block_head;
  if (type_ == png::idat) ++blocks_checked_;
  if (type_ == png::ihdr) {
    std::string problem;
    auto rows = png::ImageRows::of(header_, problem);
    if (!rows) return fail(std::move(problem));
    image_.emplace(std::move(*rows));
  }
  if (type_ == png::iend) {
    image_ended_ = true;
    phase_ = Phase::after_end;
  }
  return true;
}

bool PngProofState::read(std::span<const std::uint8_t> plain) {
  while (!plain.empty()) {
    switch (phase_) {
      case Phase::signature: {
        const std::size_t n = std::min(png::signature.size() - field_filled_, plain.size());
        const auto expected = png::signature.begin() + static_cast<std::ptrdiff_t>(field_filled_);
        const auto wrong = std::mismatch(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n), expected).first;
        if (wrong != plain.begin() + static_cast<std::ptrdiff_t>(n)) {
          consume(plain, static_cast<std::size_t>(wrong - plain.begin()) + 1);
          return fail("no PNG signature");
        }
        if (fill_field(plain, png::signature.size())) {
          crc_checked_end_ = offset_;
          phase_ = Phase::block_head;
        }
        break;
      }
      case Phase::block_head:
        if (fill_field(plain, png::header_size) && !start_block()) return false;
        break;
      case Phase::block_data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length_ - data_done_, plain.size()));
        const auto bytes = plain.first(n);
        crc_ = png::crc32(crc_, bytes);
        if (type_ == png::ihdr) std::memcpy(header_.data() + data_done_, bytes.data(), n);
        std::string problem;
        const bool inflated = type_ != png::idat || image_->feed(bytes, problem);
        data_done_ += static_cast<std::uint32_t>(n);
        consume(plain, n);
        if (!inflated) return fail(std::move(problem));
        if (data_done_ == length_) phase_ = Phase::block_crc;
        break;
      }
      case Phase::block_crc:
        if (fill_field(plain, png::crc_size) && !end_block()) return false;
        break;
      case Phase::after_end:
        // Not picture data: not the proof's to check.
        consume(plain, plain.size());
        break;
      case Phase::damaged:
        return false;
    }
  }
  return !damaged();
}

PngCheck PngProofState::result() const {
  PngCheck check;
  check.verdict = damaged() ? PngCheck::Verdict::damaged : PngCheck::Verdict::clean;
  check.message = message_;
  check.blocks_checked = blocks_checked_;
  check.crc_checked_end = crc_checked_end_;
  check.image_ended = image_ended_;
  return check;
}

PngCheck check_png_prefix(const PlainReader& read, std::uint64_t prefix_end) {
  PngProofState state;
  Bytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, prefix_end)));
  while (state.offset() < prefix_end && !state.damaged() && !state.image_ended()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix_end - state.offset()));
    const std::size_t got = std::min(read(state.offset(), std::span<std::uint8_t>(buffer.data(), want)), want);
    if (got == 0) break;
    state.read(std::span<const std::uint8_t>(buffer.data(), got));
  }
  return state.result();
}

}  // namespace dadadev::detail
