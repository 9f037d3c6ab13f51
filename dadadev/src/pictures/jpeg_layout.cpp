#include "jpeg_layout.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "jpeg_markers.hpp"

namespace dadadev::detail {

using namespace jpeg_marker;

JpegLayout::Where JpegLayout::where() const noexcept {
  switch (state_) {
    case State::entropy:
    case State::entropy_ff:
      return Where::picture_data;
    case State::ended:
      return Where::ended;
    case State::broken:
      return Where::broken;
    default:
      return Where::header;
  }
}

std::uint64_t JpegLayout::offset() const noexcept { return offset_; }
bool JpegLayout::restart_markers() const noexcept { return restart_interval_ != 0; }
bool JpegLayout::progressive() const noexcept { return progressive_; }
const std::string& JpegLayout::problem() const noexcept { return problem_; }

void JpegLayout::fail(std::uint64_t at, const char* what) {
  state_ = State::broken;
  problem_ = "at offset " + std::to_string(at) + ": " + what;
}

void JpegLayout::append(std::vector<ByteRange>* picture, std::uint64_t begin, std::uint64_t end) const {
  if (picture == nullptr || begin >= end) return;
  if (!picture->empty() && picture->back().end == begin)
    picture->back().end = end;
  else
    picture->push_back({begin, end});
}

void JpegLayout::read(std::span<const std::uint8_t> plain, std::vector<ByteRange>* picture) {
  const std::uint64_t base = offset_;
  const std::uint8_t* const data = plain.data();
  const std::size_t size = plain.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t at = base + i;
    switch (state_) {
      case State::entropy: {
        const void* ff = std::memchr(data + i, 0xFF, size - i);
        if (ff == nullptr) {
          i = size;
          break;
        }
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - data);
        ff_begin_ = base + i;
        state_ = State::entropy_ff;
        ++i;
        break;
      }
      case State::entropy_ff: {
        const std::uint8_t code = data[i++];
        if (code == 0x00 || is_restart(code)) {
          state_ = State::entropy;
        } else if (code != 0xFF) {
          append(picture, run_begin_, ff_begin_);
          run_begin_ = ff_begin_;
          marker(code, at);
        }
        break;
      }
      case State::segment: {
        if (marker_ == kDht || marker_ == kDqt || is_frame(marker_) || marker_ == kSos || marker_ == kDri) {
          segment_byte(data[i++], at);
        } else {
          const std::size_t skip = std::min<std::size_t>(remaining_, size - i);
          remaining_ = static_cast<std::uint16_t>(remaining_ - skip);
          i += skip;
        }
        if (state_ == State::segment && remaining_ == 0) segment_ends(base + i);
        break;
      }
      case State::soi_ff:
        if (data[i++] != 0xFF) fail(at, "no start-of-image marker: not a JPEG");
        else state_ = State::soi_d8;
        break;
      case State::soi_d8:
        if (data[i++] != kSoi) fail(at, "no start-of-image marker: not a JPEG");
        else state_ = State::marker_ff;
        break;
      case State::marker_ff:
        if (data[i++] != 0xFF) fail(at, "bytes where a marker should begin");
        else state_ = State::marker_code;
        break;
      case State::marker_code: {
        const std::uint8_t code = data[i++];
        if (code != 0xFF) marker(code, at);
        break;
      }
      case State::length_high:
        length_high_ = data[i++];
        state_ = State::length_low;
        break;
      case State::length_low: {
        const std::uint16_t length = static_cast<std::uint16_t>((length_high_ << 8) | data[i++]);
        if (length < 2) {
          fail(at - 1, "a segment length below 2");
          break;
        }
        remaining_ = static_cast<std::uint16_t>(length - 2);
        segment_begins(at - 1);
        if (state_ == State::segment && remaining_ == 0) segment_ends(base + i);
        break;
      }
      case State::ended:
      case State::broken:
        i = size;
        break;
    }
  }
  offset_ = base + size;
  if (state_ == State::entropy) {
    append(picture, run_begin_, offset_);
    run_begin_ = offset_;
  } else if (state_ == State::entropy_ff) {
    append(picture, run_begin_, ff_begin_);
    run_begin_ = ff_begin_;
  }
}

void JpegLayout::marker(std::uint8_t code, std::uint64_t at) {
  if (code == kEoi) {
    if (scan_seen_) state_ = State::ended;
    else fail(at, "the image ends before any scan");
  } else if (code == kSoi) {
    fail(at, "a second start-of-image marker");
  } else if (code == 0x00) {
    fail(at, "stuffing outside a scan");
  } else if (is_restart(code) || code == kTem) {
    state_ = State::marker_ff;  // no segment: decoders pass over these
  } else if (is_frame(code) || is_skipped(code) || code == kSos || code == kDht || code == kDqt || code == kDri) {
    marker_ = code;
    state_ = State::length_high;
  } else if (is_other_frame(code)) {
    fail(at, "a lossless, hierarchical or arithmetic-coded frame");
  } else {
    fail(at, "an unknown marker");
  }
}

void JpegLayout::segment_begins(std::uint64_t at) {
  state_ = State::segment;
  held_size_ = 0;
  table_position_ = 0;
  table_left_ = 0;
  if (is_frame(marker_)) {
    if (frame_seen_) return fail(at, "a second frame header");
    if (remaining_ > kHeldSize) return fail(at, "a frame header of more components than a decoder takes");
  } else if (marker_ == kSos) {
    if (!frame_seen_) return fail(at, "a scan before the frame header");
    if (remaining_ > 4 + 2 * 4) return fail(at, "a scan header longer than four components need");
  } else if (marker_ == kDri) {
    if (remaining_ != 2) return fail(at, "a restart interval segment not 4 bytes long");
  }
}

void JpegLayout::segment_byte(std::uint8_t byte, std::uint64_t at) {
  --remaining_;
  if (marker_ == kDht) {
    // Each table: class and id, 16 counts of codes per length, the values.
    if (table_position_ == 0) {
      if ((byte >> 4) > 1 || (byte & 0x0F) > 3) return fail(at, "a Huffman table of a bad class or id");
      table_left_ = 0;
      table_position_ = 1;
    } else if (table_position_ <= 16) {
      table_left_ = static_cast<std::uint16_t>(table_left_ + byte);
      if (++table_position_ == 17) {
        if (table_left_ > 256) return fail(at, "a Huffman table of more than 256 codes");
        if (table_left_ == 0) table_position_ = 0;
      }
    } else if (--table_left_ == 0) {
      table_position_ = 0;
    }
  } else if (marker_ == kDqt) {
    // Each table: precision and id, then 64 values of 1 or 2 bytes.
    if (table_position_ == 0) {
      if ((byte >> 4) > 1 || (byte & 0x0F) > 3) return fail(at, "a quantization table of a bad precision or id");
      table_left_ = static_cast<std::uint16_t>((byte >> 4) == 0 ? 64 : 128);
      table_position_ = 1;
    } else if (--table_left_ == 0) {
      table_position_ = 0;
    }
  } else {
    held_[held_size_++] = byte;
  }
}

void JpegLayout::segment_ends(std::uint64_t at) {
  state_ = State::marker_ff;
  if (marker_ == kDht || marker_ == kDqt) {
    if (table_position_ != 0) fail(at, "a table cut short by its segment's end");
  } else if (is_frame(marker_)) {
    frame_header(at);
  } else if (marker_ == kSos) {
    scan_header(at);
  } else if (marker_ == kDri) {
    restart_interval_ = be16(held_.data());
  }
}

void JpegLayout::frame_header(std::uint64_t at) {
  // Precision, height, width, components, then 3 bytes per component.
  if (held_size_ < 6) return fail(at, "a frame header cut short");
  const std::uint8_t count = held_[5];
  if (count == 0 || count > kMaxComponents) return fail(at, "a frame of no or too many components");
  if (held_size_ != 6 + 3 * count) return fail(at, "a frame header whose length does not match its components");
  if (held_[0] != 8) return fail(at, "a frame of a precision other than 8 bits");
  if (be16(held_.data() + 1) == 0 || be16(held_.data() + 3) == 0) return fail(at, "a frame of no height or width");
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint8_t sampling = held_[6 + 3 * c + 1];
    if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 0x0F) < 1 || (sampling & 0x0F) > 4)
      return fail(at, "a component's sampling factor out of 1-4");
    if (held_[6 + 3 * c + 2] > 3) return fail(at, "a component's quantization table id out of 0-3");
    component_ids_[c] = held_[6 + 3 * c];
  }
  component_count_ = count;
  frame_seen_ = true;
  progressive_ = marker_ == 0xC2;
}

void JpegLayout::scan_header(std::uint64_t at) {
  // Components, 2 bytes per component, then spectral selection and
  // successive approximation.
  if (held_size_ < 1) return fail(at, "a scan header cut short");
  const std::uint8_t count = held_[0];
  if (count == 0 || count > 4) return fail(at, "a scan of no or more than four components");
  if (held_size_ != 4 + 2 * count) return fail(at, "a scan header whose length does not match its components");
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint8_t id = held_[1 + 2 * c];
    const auto ids_end = component_ids_.begin() + component_count_;
    if (std::find(component_ids_.begin(), ids_end, id) == ids_end) return fail(at, "a scan of a component not in the frame");
  }
  const std::uint8_t start = held_[1 + 2 * count];
  const std::uint8_t end = held_[2 + 2 * count];
  const std::uint8_t high = static_cast<std::uint8_t>(held_[3 + 2 * count] >> 4);
  const std::uint8_t low = static_cast<std::uint8_t>(held_[3 + 2 * count] & 0x0F);
  if (progressive_) {
    if (end > 63 || start > end || (start == 0) != (end == 0) || (start > 0 && count != 1) || high > 13 || low > 13)
      return fail(at, "a progressive scan of a bad spectral selection or approximation");
  } else if (start != 0 || end != 63 || high != 0 || low != 0) {
    return fail(at, "a sequential scan that is not of the whole spectrum");
  }
  scan_seen_ = true;
  state_ = State::entropy;
  run_begin_ = at;
}

}  // namespace dadadev::detail
