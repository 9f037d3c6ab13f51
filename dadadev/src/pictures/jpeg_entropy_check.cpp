#include "jpeg_entropy_check.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "jpeg_markers.hpp"

namespace dadadev::detail {

namespace {

using namespace jpeg_marker;

// The largest dimension a decoder takes.
constexpr std::uint16_t kMaxDimension = 65500;
// An 8-bit encoder's largest magnitude categories: DC differences of up to
// 11 bits, AC coefficients of up to 10.
constexpr int kMaxDcSize = 11;
constexpr int kMaxAcSize = 10;

// A unit of picture data (an MCU, with the restart marker before it) is at
// most 10 blocks of a DC code of 27 bits and 63 AC codes of 26 (a
// refinement's codes and correction bits are fewer), twice that with byte
// stuffing. Bytes held back from one piece are joined with many more of the
// next.
constexpr std::size_t kMaxUnitBytes = 10 * 2 * (27 + 63 * 26) / 8 + 64;
constexpr std::size_t kJoin = std::size_t{64} << 10;
static_assert(kJoin > 2 * kMaxUnitBytes);

[[nodiscard]] std::uint8_t high_nibble(std::uint8_t byte) noexcept { return static_cast<std::uint8_t>(byte >> 4); }
[[nodiscard]] std::uint8_t low_nibble(std::uint8_t byte) noexcept { return static_cast<std::uint8_t>(byte & 0x0F); }
[[nodiscard]] std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}
// A magnitude's bits as the signed value they stand for.
[[nodiscard]] std::int32_t extend(std::uint32_t bits, int size) noexcept {
  return bits < (std::uint32_t{1} << (size - 1)) ? static_cast<std::int32_t>(bits) - (std::int32_t{1} << size) + 1
                                                 : static_cast<std::int32_t>(bits);
}

[[nodiscard]] int bit_count(std::uint64_t x) noexcept {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

[[nodiscard]] std::uint64_t big_endian(std::uint64_t word) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((word >> (8 * i)) & 0xFF);
    return swapped;
  }
  return word;
}

constexpr int kShort = -1;   // more bits are needed than are there
constexpr int kNoCode = -2;  // the bits start no code of the table

}  // namespace

// The bits of a scan's data, first bit highest, taken from bytes with their
// stuffing removed; stops before a marker and at the end of what was read.
struct JpegBits {
  enum class Stop : std::uint8_t { none, marker, end };
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;     // next byte to load
  std::uint64_t bits;  // loaded and not used; zeros below them
  int count;
  Stop stop = Stop::none;

  void fill() noexcept {
    // Eight bytes at once where none is 0xFF.
    while (count <= 56) {
      if (pos + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + pos, 8);
        const std::uint64_t inverted = ~word;
        if (((inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL) == 0) {
          // No 0xFF among them: as many whole bytes as fit.
          const int take = (64 - count) >> 3;
          const int filled = count + 8 * take;
          const std::uint64_t next = big_endian(word) >> count;
          bits |= filled == 64 ? next : next & ~(~std::uint64_t{0} >> filled);
          count = filled;
          pos += static_cast<std::size_t>(take);
          return;
        }
      }
      if (pos >= size) {
        stop = Stop::end;
        return;
      }
      const std::uint8_t byte = data[pos];
      if (byte == 0xFF) {
        if (pos + 1 >= size) {
          stop = Stop::end;
          return;
        }
        if (data[pos + 1] != 0) {
          stop = Stop::marker;
          return;
        }
        pos += 2;
      } else {
        ++pos;
      }
      bits |= std::uint64_t{byte} << (56 - count);
      count += 8;
    }
  }
  [[nodiscard]] bool need(int n) noexcept {
    if (count < n) fill();
    return count >= n;
  }
  [[nodiscard]] std::uint32_t peek(int n) const noexcept { return static_cast<std::uint32_t>(bits >> (64 - n)); }
  void skip(int n) noexcept {
    bits <<= n;
    count -= n;
  }
  // The next value of `table`, kShort or kNoCode.
  template <class Table>
  [[nodiscard]] int symbol(const Table& table) noexcept {
    if (count < 16) fill();
    const std::uint16_t fast = table.fast[peek(Table::kBits)];
    if (fast != 0) {
      const int length = fast >> 8;
      if (length > count) return kShort;
      skip(length);
      return fast & 0xFF;
    }
    const std::uint32_t code16 = peek(16);
    for (int length = Table::kBits + 1; length <= 16; ++length) {
      const auto code = static_cast<std::int32_t>(code16 >> (16 - length));
      if (code <= table.max_code[static_cast<std::size_t>(length)]) {
        if (length > count) return kShort;
        skip(length);
        return table.values[static_cast<std::size_t>(code + table.value_offset[static_cast<std::size_t>(length)])];
      }
    }
    return count >= 16 ? kNoCode : kShort;
  }
};

bool JpegEntropyCheck::read(std::span<const std::uint8_t> plain) {
  if (status_ != Status::reading) return status_ == Status::ended;
  offset_ += plain.size();
  if (!carry_.empty()) {
    const std::size_t take = std::min(plain.size(), kJoin);
    const std::size_t carried = carry_.size();
    std::vector<std::uint8_t> joined;
    joined.reserve(carried + take);
    joined.insert(joined.end(), carry_.begin(), carry_.end());
    joined.insert(joined.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(take));
    carry_.clear();
    const std::size_t used = process(joined);
    consumed_ += used;
    if (status_ != Status::reading) return status_ == Status::ended;
    if (take == plain.size()) {
      carry_.assign(joined.begin() + static_cast<std::ptrdiff_t>(used), joined.end());
      return true;
    }
    if (used < carried) {
      fail(consumed_, "a unit of picture data longer than any encoder writes");
      return false;
    }
    plain = plain.subspan(used - carried);
  }
  const std::size_t used = process(plain);
  consumed_ += used;
  if (status_ == Status::reading) carry_.assign(plain.begin() + static_cast<std::ptrdiff_t>(used), plain.end());
  return status_ == Status::reading || status_ == Status::ended;
}

bool JpegEntropyCheck::finish() {
  if (status_ == Status::reading) fail(offset_, "the file ends inside the image");
  return status_ == Status::ended;
}

std::uint64_t JpegEntropyCheck::checked_end() const noexcept {
  switch (state_) {
    case State::soi_ff:
    case State::soi_d8:
      return 0;
    case State::marker_code:
    case State::length_high:
    case State::length_low:
    case State::segment:
      return marker_offset_;  // the segment is checked once whole
    case State::entropy:
      // Bits loaded and not used yet, each byte of them perhaps stuffed.
      return consumed_ - std::min<std::uint64_t>(consumed_, 2 * static_cast<std::uint64_t>((position_.bit_count + 7) / 8));
    case State::marker_ff:
    case State::done:
      break;
  }
  return consumed_;
}

std::size_t JpegEntropyCheck::heap_bytes() const noexcept {
  std::size_t bytes = carry_.capacity() + segment_.capacity();
  for (const Component& component : components_) bytes += component.nonzero.capacity() * sizeof(std::uint64_t);
  return bytes;
}

void JpegEntropyCheck::fail(std::uint64_t at, const std::string& what) {
  status_ = Status::damaged;
  state_ = State::done;
  damage_seen_at_ = at;
  message_ = "at offset " + std::to_string(at) + ": " + what;
  carry_.clear();
}

void JpegEntropyCheck::refuse(std::uint64_t at, const std::string& what) {
  status_ = Status::unsupported;
  state_ = State::done;
  message_ = "at offset " + std::to_string(at) + ": " + what;
  carry_.clear();
}

void JpegEntropyCheck::image_end(std::uint64_t at) {
  if (!scan_seen_) return fail(at, "the image ends before any scan");
  if (!progressive_) {
    for (std::size_t c = 0; c < component_count_; ++c)
      if (!components_[c].coded) return fail(at, "the image ends before a scan of every component");
  }
  status_ = Status::ended;
  state_ = State::done;
}

std::size_t JpegEntropyCheck::process(std::span<const std::uint8_t> data) {
  const std::uint64_t base = consumed_;
  const std::size_t size = data.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint64_t at = base + i;
    switch (state_) {
      case State::entropy: {
        const std::size_t stop = decode_scan(data, i);
        if (state_ == State::entropy) return stop;  // the rest waits for more bytes
        i = stop;
        break;
      }
      case State::segment: {
        const std::size_t n = std::min<std::size_t>(remaining_, size - i);
        if (keep_segment_) segment_.insert(segment_.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                                           data.begin() + static_cast<std::ptrdiff_t>(i + n));
        remaining_ = static_cast<std::uint16_t>(remaining_ - n);
        i += n;
        if (remaining_ == 0) segment_ends(base + i);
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
        if (data[i++] != 0xFF) {
          fail(at, "bytes where a marker should begin");
        } else {
          state_ = State::marker_code;
          marker_offset_ = at;
        }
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
        const auto length = static_cast<std::uint16_t>((length_high_ << 8) | data[i++]);
        if (length < 2) {
          fail(at - 1, "a segment length below 2");
          break;
        }
        remaining_ = static_cast<std::uint16_t>(length - 2);
        segment_begins(at - 1);
        if (state_ == State::segment && remaining_ == 0) segment_ends(base + i);
        break;
      }
      case State::done:
        return i;
    }
  }
  return i;
}

void JpegEntropyCheck::marker(std::uint8_t code, std::uint64_t at) {
  marker_ = code;
  if (code == kEoi) {
    image_end(at);
  } else if (code == kSoi) {
    fail(at, "a second start-of-image marker");
  } else if (code == 0x00) {
    fail(at, "stuffing outside a scan");
  } else if (is_restart(code) || code == kTem) {
    state_ = State::marker_ff;  // no segment: decoders pass over these between scans
  } else if (is_frame(code) || is_skipped(code) || code == kSos || code == kDht || code == kDqt ||
             code == kDri) {
    state_ = State::length_high;
  } else if (is_other_frame(code)) {
    if (frame_seen_) fail(at, "a second frame header");
    else refuse(at, "a lossless, hierarchical or arithmetic-coded frame, which this check does not decode");
  } else {
    fail(at, "an unknown marker");
  }
}

void JpegEntropyCheck::segment_begins(std::uint64_t at) {
  state_ = State::segment;
  keep_segment_ = !is_skipped(marker_) || marker_ == kApp0 || marker_ == kApp14;
  segment_.clear();
  if (is_frame(marker_) && frame_seen_) return fail(at, "a second frame header");
  if (marker_ == kSos && !frame_seen_) return fail(at, "a scan before the frame header");
  if (marker_ == kDri && remaining_ != 2) return fail(at, "a restart interval segment not 4 bytes long");
}

void JpegEntropyCheck::segment_ends(std::uint64_t at) {
  state_ = State::marker_ff;
  if (marker_ == kDht) {
    huffman_tables(at);
  } else if (marker_ == kDqt) {
    quantization_tables(at);
  } else if (is_frame(marker_)) {
    frame_header(at);
  } else if (marker_ == kSos) {
    scan_header(at);
  } else if (marker_ == kDri) {
    restart_interval_ = be16(segment_.data());
  } else if (marker_ == kApp0 || marker_ == kApp14) {
    application_data(at);
  }
}

void JpegEntropyCheck::application_data(std::uint64_t at) {
  // The two a decoder reads itself, and warns about.
  const std::vector<std::uint8_t>& s = segment_;
  static constexpr std::uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
  static constexpr std::uint8_t kAdobe[] = {'A', 'd', 'o', 'b', 'e'};
  if (marker_ == kApp0 && s.size() >= 14 && std::equal(std::begin(kJfif), std::end(kJfif), s.begin())) {
    if (s[5] != 1) return fail(at, "a JFIF header of a major version other than 1");
    jfif_seen_ = true;
  } else if (marker_ == kApp14 && s.size() >= 12 && std::equal(std::begin(kAdobe), std::end(kAdobe), s.begin())) {
    adobe_transform_ = s[11];
  }
}

void JpegEntropyCheck::huffman_tables(std::uint64_t at) {
  const std::vector<std::uint8_t>& s = segment_;
  std::size_t p = 0;
  while (p < s.size()) {
    if (s.size() - p < 17) return fail(at, "a Huffman table cut short by its segment's end");
    const std::uint8_t kind = high_nibble(s[p]);
    const std::uint8_t id = low_nibble(s[p]);
    if (kind > 1 || id > 3) return fail(at, "a Huffman table of a bad class or id");
    std::size_t total = 0;
    for (std::size_t l = 1; l <= 16; ++l) total += s[p + l];
    if (total > 256) return fail(at, "a Huffman table of more than 256 codes");
    // Codes must fit their length and none may be all 1-bits.
    for (std::size_t length = 1, code = 0; length <= 16; ++length, code <<= 1) {
      code += s[p + length];
      if (code >= (std::size_t{1} << length)) return fail(at, "an over-subscribed Huffman table");
    }
    if (s.size() - p - 17 < total) return fail(at, "a Huffman table cut short by its segment's end");
    const auto build = [&](auto& table) {
      table = {};
      std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(p + 17), total, table.values.begin());
      std::int32_t code = 0;
      std::int32_t index = 0;
      table.max_code.fill(-1);
      for (std::size_t length = 1; length <= 16; ++length) {
        const std::uint8_t count = s[p + length];
        table.value_offset[length] = index - code;
        for (std::uint8_t n = 0; n < count; ++n, ++code, ++index) {
          const std::uint8_t value = table.values[static_cast<std::size_t>(index)];
          if (length <= static_cast<std::size_t>(HuffmanTable::kBits)) {
            const auto shift = static_cast<std::size_t>(HuffmanTable::kBits) - length;
            const auto entry = static_cast<std::uint16_t>((length << 8) | value);
            std::fill_n(table.fast.begin() + (static_cast<std::ptrdiff_t>(code) << shift), std::size_t{1} << shift,
                        entry);
          }
          if constexpr (requires { table.ac_fast; }) {
            // The code with its magnitude bits, where they fit: every value
            // of those bits and of the bits after.
            const int run = value >> 4;
            const int size = value & 15;
            const int bits = static_cast<int>(length) + size;
            if (bits > AcTable::kAcBits || size > kMaxAcSize || (size == 0 && run != 0)) continue;
            const auto entry = static_cast<std::uint16_t>(bits | size << 6 | (run + 1) << 10);
            const int shift = AcTable::kAcBits - static_cast<int>(length);
            std::fill_n(table.ac_fast.begin() + (static_cast<std::ptrdiff_t>(code) << shift), std::size_t{1} << shift,
                        entry);
          }
        }
        if (count != 0) table.max_code[length] = code - 1;
        code <<= 1;
      }
      table.largest = total == 0 ? 0 : *std::max_element(table.values.begin(), table.values.begin() + static_cast<std::ptrdiff_t>(total));
      table.defined = true;
    };
    if (kind == 0) build(dc_tables_[id]);
    else build(ac_tables_[id]);
    p += 17 + total;
  }
}

void JpegEntropyCheck::quantization_tables(std::uint64_t at) {
  const std::vector<std::uint8_t>& s = segment_;
  std::size_t p = 0;
  while (p < s.size()) {
    const std::uint8_t precision = high_nibble(s[p]);
    const std::uint8_t id = low_nibble(s[p]);
    if (precision > 1 || id > 3) return fail(at, "a quantization table of a bad precision or id");
    const std::size_t length = precision == 0 ? 64 : 128;
    if (s.size() - p - 1 < length) return fail(at, "a quantization table cut short by its segment's end");
    quant_defined_[id] = true;
    for (std::size_t k = 0; k < 64; ++k)
      quant_[id][k] = precision == 0 ? s[p + 1 + k]
                                     : static_cast<std::uint16_t>(s[p + 1 + 2 * k] << 8 | s[p + 2 + 2 * k]);
    p += 1 + length;
  }
}

// An 8-bit picture's coefficients, dequantized, stay within 1024 plus a
// rounding slack of 64 and one step (eight steps for the DC term, which a
// progressive image may leave unrefined): a larger magnitude is a wrong byte,
// whatever a decoder would make of it.
void JpegEntropyCheck::bound_coefficients(Component& component) const {
  const std::array<std::uint16_t, 64>& quant = quant_[component.quant];
  for (std::size_t k = 0; k < 64; ++k) {
    const std::uint32_t step = std::max<std::uint32_t>(quant[k], 1);
    const std::uint32_t most = std::min<std::uint32_t>((1088 + step) / step, 0xFFFF);
    component.max_magnitude[k] = static_cast<std::uint16_t>(most);
    std::uint8_t size = 0;  // the largest category whose every magnitude fits
    while (size < 15 && (std::uint32_t{2} << size) - 1 <= most) ++size;
    component.max_size[k] = size;
  }
  const std::int32_t step = std::max<std::int32_t>(quant[0], 1);
  component.dc_limit = (1088 + 8 * step) / step;
}

// Whether the coefficient `k` of magnitude category `size` whose magnitude
// bits are `bits`, scaled up by `shift` bits, is more than the picture can have.
bool JpegEntropyCheck::too_large(const Component& component, int k, std::uint32_t bits, int size, int shift) noexcept {
  const auto index = static_cast<std::size_t>(k);
  if (size + shift <= component.max_size[index]) return false;
  const std::uint32_t magnitude = bits >> (size - 1) != 0 ? bits : (std::uint32_t{1} << size) - 1 - bits;
  return (std::uint64_t{magnitude} << shift) > component.max_magnitude[index];
}

void JpegEntropyCheck::frame_header(std::uint64_t at) {
  // Precision, height, width, components, then 3 bytes per component.
  const std::vector<std::uint8_t>& s = segment_;
  if (s.size() < 6) return fail(at, "a frame header cut short");
  const std::uint8_t count = s[5];
  if (s.size() != 6 + std::size_t{3} * count) return fail(at, "a frame header whose length does not match its components");
  if (s[0] == 12 && marker_ != kSof0) return refuse(at, "12-bit samples, which this check does not decode");
  if (s[0] != 8) return fail(at, "a frame of a precision other than 8 bits");
  if (count == 0 || count > kMaxComponents) return fail(at, "a frame of no or more than 10 components");
  height_ = be16(s.data() + 1);
  width_ = be16(s.data() + 3);
  if (height_ == 0 || width_ == 0) return fail(at, "a frame of no height or width");
  if (height_ > kMaxDimension || width_ > kMaxDimension) return fail(at, "a frame larger than 65500 pixels");
  max_h_ = 1;
  max_v_ = 1;
  for (std::size_t c = 0; c < count; ++c) {
    Component& component = components_[c];
    component = Component{};
    component.id = s[6 + 3 * c];
    component.h = high_nibble(s[7 + 3 * c]);
    component.v = low_nibble(s[7 + 3 * c]);
    component.quant = s[8 + 3 * c];
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
      return fail(at, "a component's sampling factor out of 1-4");
    if (component.quant > 3) return fail(at, "a component's quantization table id out of 0-3");
    for (std::size_t other = 0; other < c; ++other)
      if (components_[other].id == component.id) return fail(at, "two components of the same id");
    component.coef_bits.fill(-1);
    max_h_ = std::max(max_h_, component.h);
    max_v_ = std::max(max_v_, component.v);
  }
  for (std::size_t c = 0; c < count; ++c) {
    Component& component = components_[c];
    component.blocks_wide = ceil_div(ceil_div(std::uint64_t{width_} * component.h, max_h_), 8);
    component.blocks_high = ceil_div(ceil_div(std::uint64_t{height_} * component.v, max_v_), 8);
  }
  component_count_ = count;
  frame_seen_ = true;
  progressive_ = marker_ == kSof2;
}

void JpegEntropyCheck::scan_header(std::uint64_t at) {
  // Components, 2 bytes per component, then spectral selection and
  // successive approximation.
  const std::vector<std::uint8_t>& s = segment_;
  if (s.empty()) return fail(at, "a scan header cut short");
  const std::uint8_t count = s[0];
  if (count == 0 || count > 4) return fail(at, "a scan of no or more than four components");
  if (s.size() != 4 + std::size_t{2} * count) return fail(at, "a scan header whose length does not match its components");
  Scan scan;
  scan.count = count;
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint8_t id = s[1 + 2 * c];
    std::size_t found = 0;
    while (found < component_count_ && components_[found].id != id) ++found;
    if (found == component_count_) return fail(at, "a scan of a component not in the frame");
    for (std::size_t other = 0; other < c; ++other)
      if (scan.component[other] == found) return fail(at, "a scan of a component twice");
    scan.component[c] = static_cast<std::uint8_t>(found);
    scan.dc_table[c] = high_nibble(s[2 + 2 * c]);
    scan.ac_table[c] = low_nibble(s[2 + 2 * c]);
    if (scan.dc_table[c] > 3 || scan.ac_table[c] > 3) return fail(at, "a scan's Huffman table id out of 0-3");
    if (!quant_defined_[components_[found].quant]) return fail(at, "a scan of a component with no quantization table");
    bound_coefficients(components_[found]);
  }
  scan.ss = s[1 + 2 * count];
  scan.se = s[2 + 2 * count];
  scan.ah = high_nibble(s[3 + 2 * count]);
  scan.al = low_nibble(s[3 + 2 * count]);
  bool needs_dc = false;
  bool needs_ac = false;
  if (!progressive_) {
    if (scan.ss != 0 || scan.se != 63 || scan.ah != 0 || scan.al != 0)
      return fail(at, "a sequential scan that is not of the whole spectrum");
    for (std::size_t c = 0; c < count; ++c)
      if (components_[scan.component[c]].coded) return fail(at, "a component in two sequential scans");
    scan.kind = ScanKind::sequential;
    needs_dc = needs_ac = true;
  } else {
    const bool bad_band = scan.ss == 0 ? scan.se != 0 : (scan.se < scan.ss || scan.se > 63 || count != 1);
    if (bad_band || (scan.ah != 0 && scan.al != scan.ah - 1) || scan.al > 13)
      return fail(at, "a progressive scan of a bad spectral selection or approximation");
    if (scan.ss == 0) {
      scan.kind = scan.ah == 0 ? ScanKind::dc_first : ScanKind::dc_refine;
      needs_dc = scan.ah == 0;
    } else {
      scan.kind = scan.ah == 0 ? ScanKind::ac_first : ScanKind::ac_refine;
      needs_ac = true;
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    if ((needs_dc && !dc_tables_[scan.dc_table[c]].defined) || (needs_ac && !ac_tables_[scan.ac_table[c]].defined))
      return fail(at, "a scan whose Huffman table is not defined");
    // As a decoder refuses them when a scan takes them up.
    if (needs_dc && dc_tables_[scan.dc_table[c]].largest > 15) return fail(at, "a DC Huffman table of a value above 15");
  }
  // The colour transform an Adobe header names, as a decoder reads it when
  // the first scan begins.
  if (!scan_seen_ && adobe_transform_ >= 0) {
    const bool known = component_count_ == 3 ? jfif_seen_ || adobe_transform_ <= 1
                                             : component_count_ != 4 || adobe_transform_ == 0 || adobe_transform_ == 2;
    if (!known) return fail(at, "an Adobe header of an unknown colour transform");
  }
  if (count == 1) {
    const Component& component = components_[scan.component[0]];
    scan.mcus = std::uint64_t{component.blocks_wide} * component.blocks_high;
    scan.blocks_in_mcu = 1;
    scan.block_component[0] = 0;
  } else {
    scan.mcus = std::uint64_t{ceil_div(width_, 8u * max_h_)} * ceil_div(height_, 8u * max_v_);
    std::size_t blocks = 0;
    for (std::uint8_t c = 0; c < count; ++c) {
      const Component& component = components_[scan.component[c]];
      const std::size_t n = std::size_t{component.h} * component.v;
      if (blocks + n > kMaxBlocksInMcu) return fail(at, "an MCU of more than 10 blocks");
      std::fill_n(scan.block_component.begin() + static_cast<std::ptrdiff_t>(blocks), n, c);
      blocks += n;
    }
    scan.blocks_in_mcu = static_cast<std::uint8_t>(blocks);
  }
  scan_ = scan;
  if (progressive_ && !progression(at)) return;
  if (!progressive_) {
    for (std::size_t c = 0; c < count; ++c) components_[scan.component[c]].coded = true;
  }
  if (scan.ss != 0) {
    Component& component = components_[scan.component[0]];
    if (component.nonzero.empty()) {
      tracked_blocks_ += scan.mcus;
      if (tracked_blocks_ > kMaxTrackedBlocks)
        return refuse(at, "a progressive image too large to follow here");
      component.nonzero.assign(scan.mcus, 0);
    }
  }
  position_ = Position{};
  position_.restart_left = restart_interval_;
  scan_seen_ = true;
  state_ = State::entropy;
}

bool JpegEntropyCheck::progression(std::uint64_t at) {
  // Each scan refines by one bit what earlier scans of the same band left,
  // and no AC band comes before its component's DC.
  for (std::size_t c = 0; c < scan_.count; ++c) {
    std::array<std::int8_t, 64>& bits = components_[scan_.component[c]].coef_bits;
    if (scan_.ss != 0 && bits[0] < 0) {
      fail(at, "an AC scan before its component's DC scan");
      return false;
    }
    for (std::size_t k = scan_.ss; k <= scan_.se; ++k) {
      const int expected = bits[k] < 0 ? 0 : bits[k];
      if (scan_.ah != expected) {
        fail(at, "a scan out of the order of successive approximation");
        return false;
      }
      bits[k] = static_cast<std::int8_t>(scan_.al);
    }
  }
  return true;
}

std::size_t JpegEntropyCheck::decode_scan(std::span<const std::uint8_t> data, std::size_t start) {
  const std::uint64_t base = consumed_;
  JpegBits reader{data.data(), data.size(), start, position_.bits, position_.bit_count};
  Position at = position_;
  Position good = at;
  std::size_t good_pos = start;
  const auto damage = [&](const char* what) {
    fail(base + reader.pos - static_cast<std::size_t>(reader.count / 8), what);
    return reader.pos;
  };
  // The marker after the data of a scan or of a restart interval: only
  // 1-bits of padding before it.
  const auto at_marker = [&](const char* extraneous) -> Step {
    reader.fill();
    if (reader.count >= 8) {
      problem_ = extraneous;
      return Step::bad;
    }
    if (reader.stop != JpegBits::Stop::marker) return Step::more;
    if (reader.count > 0 && reader.peek(reader.count) != (std::uint32_t{1} << reader.count) - 1) {
      problem_ = "padding before a marker that is not 1-bits";
      return Step::bad;
    }
    return Step::ok;
  };
  for (;;) {
    // Far from the end of the bytes, no unit can run out of them: the place
    // to go back to is needed only near it.
    const bool near_end = data.size() - reader.pos < kMaxUnitBytes;
    if (near_end) {
      good = at;
      good.bits = reader.bits;
      good.bit_count = reader.count;
      good_pos = reader.pos;
    }
    if (at.mcu == scan_.mcus) {
      const Step step = at_marker("data past the scan's last MCU");
      if (step == Step::bad) return damage(problem_);
      if (step == Step::more) break;
      position_ = Position{};
      state_ = State::marker_ff;
      return reader.pos;
    }
    if (restart_interval_ != 0 && at.restart_left == 0) {
      const Step step = at_marker("data past the restart interval where its restart marker should be");
      if (step == Step::bad) return damage(problem_);
      if (step == Step::more) break;
      if (data[reader.pos + 1] != kRst0 + at.next_restart)
        return damage("a marker other than the restart marker due in the middle of a scan");
      reader.pos += 2;
      reader.bits = 0;
      reader.count = 0;
      reader.stop = JpegBits::Stop::none;
      at.dc = {};
      at.restart_left = restart_interval_;
      at.next_restart = static_cast<std::uint8_t>((at.next_restart + 1) & 7);
    }
    std::uint64_t most = 1;
    if (!near_end) {
      most = scan_.mcus - at.mcu;
      if (restart_interval_ != 0) most = std::min<std::uint64_t>(most, at.restart_left);
    }
    const Step step = decode_mcus(reader, at, most);
    if (step == Step::ok) continue;
    if (step == Step::bad) return damage(problem_);
    if (reader.stop == JpegBits::Stop::marker) return damage("a marker before the scan's last MCU is complete");
    if (!near_end) return damage("a unit of picture data longer than any encoder writes");
    break;
  }
  position_ = good;
  return good_pos;
}

namespace {

constexpr const char* kNotInDcTable = "bits that are no code of the scan's DC Huffman table";
constexpr const char* kNotInAcTable = "bits that are no code of the scan's AC Huffman table";
constexpr const char* kPastBlock = "a run of zeros past the end of a block";
constexpr const char* kPastBand = "a run of zeros past the end of the band";
constexpr const char* kLargeDc = "a DC difference larger than 8-bit samples give";
constexpr const char* kLargeAc = "an AC coefficient larger than 8-bit samples give";

// A copy of the reader the compiler may keep in registers, written back
// however the decoding ends.
class LocalBits {
 public:
  explicit LocalBits(JpegBits& original) : reader(original), original_(original) {}
  LocalBits(const LocalBits&) = delete;
  LocalBits& operator=(const LocalBits&) = delete;
  ~LocalBits() { original_ = reader; }
  JpegBits reader;

 private:
  JpegBits& original_;
};

// Passes over `n` bits of any value; false when they are not all there.
[[nodiscard]] bool skip_bits(JpegBits& reader, int n) noexcept {
  if (n <= reader.count) {
    reader.skip(n);
    return true;
  }
  while (n > 0) {
    const int part = std::min(n, 32);
    if (!reader.need(part)) return false;
    reader.skip(part);
    n -= part;
  }
  return true;
}

// Where the (n+1)-th 1-bit of each byte value lies.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kNthInByte = [] {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned n = 0;
    for (std::uint8_t bit = 0; bit < 8; ++bit)
      if ((byte >> bit) & 1) table[byte][n++] = bit;
  }
  return table;
}();

// Where the (n+1)-th 1-bit of `x` lies, n at most 15; 64 when x has fewer.
[[nodiscard]] int nth_one(std::uint64_t x, int n) noexcept {
  std::uint64_t counts = x - ((x >> 1) & 0x5555555555555555ULL);
  counts = (counts & 0x3333333333333333ULL) + ((counts >> 2) & 0x3333333333333333ULL);
  counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  const std::uint64_t running = counts * 0x0101010101010101ULL;  // byte i: ones in bytes 0..i
  const std::uint64_t reached =
      ((running | 0x8080808080808080ULL) - static_cast<std::uint64_t>(n + 1) * 0x0101010101010101ULL) &
      0x8080808080808080ULL;
  if (reached == 0) return 64;
  const int byte = std::countr_zero(reached) >> 3;
  const int earlier = byte == 0 ? 0 : static_cast<int>((running >> (8 * byte - 8)) & 0xFF);
  return 8 * byte + kNthInByte[(x >> (8 * byte)) & 0xFF][static_cast<std::size_t>(n - earlier)];
}

// Decodes units one after the other, `most` of them, or fewer when near the
// end of the bytes, where one that runs out of them must be tried again.
template <class Unit>
[[nodiscard]] JpegEntropyCheck::Step units(JpegBits& reader, std::uint64_t& mcu, std::uint32_t& restart_left,
                                          bool restarts, std::uint64_t most, Unit&& unit) {
  for (;;) {
    const JpegEntropyCheck::Step step = unit();
    if (step != JpegEntropyCheck::Step::ok) return step;
    ++mcu;
    if (restarts) --restart_left;
    if (--most == 0 || reader.size - reader.pos < kMaxUnitBytes) return step;
  }
}

}  // namespace

#define DADADEV_SYMBOL(value, table, what)  \
  const int value = reader.symbol(table);   \
  if (value < 0) {                          \
    if (value == kShort) return Step::more; \
    problem_ = what;                        \
    return Step::bad;                       \
  }

JpegEntropyCheck::Step JpegEntropyCheck::decode_mcus(JpegBits& bits, Position& at, std::uint64_t most) {
  LocalBits local(bits);
  JpegBits& reader = local.reader;
  const bool restarts = restart_interval_ != 0;
  switch (scan_.kind) {
    case ScanKind::sequential:
    {
      // Each block's tables, looked up once for the run of units.
      BlockTables tables{};
      for (std::size_t b = 0; b < scan_.blocks_in_mcu; ++b) {
        const std::uint8_t c = scan_.block_component[b];
        tables.dc[b] = &dc_tables_[scan_.dc_table[c]];
        tables.ac[b] = &ac_tables_[scan_.ac_table[c]];
        tables.component[b] = c;
      }
      tables.count = scan_.blocks_in_mcu;
      return units(reader, at.mcu, at.restart_left, restarts, most,
                   [&] { return sequential_mcu(reader, at, tables); });
    }
    case ScanKind::dc_first:
      return units(reader, at.mcu, at.restart_left, restarts, most, [&] { return dc_first_mcu(reader, at); });
    case ScanKind::dc_refine:
      return units(reader, at.mcu, at.restart_left, restarts, most, [&] {
        // One bit per block, any value.
        if (!reader.need(scan_.blocks_in_mcu)) return Step::more;
        reader.skip(scan_.blocks_in_mcu);
        return Step::ok;
      });
    case ScanKind::ac_first:
      return units(reader, at.mcu, at.restart_left, restarts, most, [&] { return ac_first_mcu(reader, at); });
    case ScanKind::ac_refine:
      return units(reader, at.mcu, at.restart_left, restarts, most, [&] { return ac_refine_mcu(reader, at); });
  }
  return Step::bad;
}

inline JpegEntropyCheck::Step JpegEntropyCheck::sequential_mcu(JpegBits& reader, Position& at,
                                                                const BlockTables& tables) {
  for (std::size_t b = 0; b < tables.count; ++b) {
    const std::uint8_t c = tables.component[b];
    const HuffmanTable& dc_table = *tables.dc[b];
    const AcTable& ac_table = *tables.ac[b];
    const Component& component = components_[scan_.component[c]];  // c counts the scan's components
    DADADEV_SYMBOL(size, dc_table, kNotInDcTable)
    if (size > kMaxDcSize) {
      problem_ = kLargeDc;
      return Step::bad;
    }
    if (size != 0) {
      if (!reader.need(size)) return Step::more;
      at.dc[c] += extend(reader.peek(size), size);
      reader.skip(size);
      if (at.dc[c] < -component.dc_limit || at.dc[c] > component.dc_limit) {
        problem_ = "a DC coefficient larger than 8-bit samples give";
        return Step::bad;
      }
    }
    for (int k = 1; k <= 63;) {
      // Most codes and their magnitude bits in one look.
      if (reader.count < 26) reader.fill();
      const std::uint16_t fast = ac_table.ac_fast[reader.peek(AcTable::kAcBits)];
      if (fast != 0 && (fast & 63) <= reader.count) {
        const std::uint32_t coded = reader.peek(fast & 63);  // the code, then its magnitude bits
        reader.skip(fast & 63);
        if ((fast & AcTable::kSizeMask) == 0) break;  // end of block
        k += fast >> 10;
        if (k > 64) {
          problem_ = kPastBlock;
          return Step::bad;
        }
        const int size = (fast & AcTable::kSizeMask) >> 6;
        if (size > component.max_size[static_cast<std::size_t>(k - 1)] &&
            too_large(component, k - 1, coded & ((1u << size) - 1), size, 0)) {
          problem_ = kLargeAc;
          return Step::bad;
        }
        continue;
      }
      DADADEV_SYMBOL(rs, ac_table, kNotInAcTable)
      const int run = rs >> 4;
      const int ac_size = rs & 15;
      if (ac_size == 0) {
        if (run == 0) break;  // the rest of the block is zeros
        if (run != 15) {
          problem_ = "an AC code that means nothing in a sequential scan";
          return Step::bad;
        }
        k += 16;
        if (k > 63) {
          problem_ = kPastBlock;
          return Step::bad;
        }
        continue;
      }
      if (ac_size > kMaxAcSize) {
        problem_ = kLargeAc;
        return Step::bad;
      }
      k += run;
      if (!reader.need(ac_size)) return Step::more;
      const std::uint32_t magnitude_bits = reader.peek(ac_size);
      reader.skip(ac_size);
      // Judged past its bits, as on the fast path, so that where it is seen
      // does not depend on the path taken.
      if (k > 63) {
        problem_ = kPastBlock;
        return Step::bad;
      }
      if (too_large(component, k, magnitude_bits, ac_size, 0)) {
        problem_ = kLargeAc;
        return Step::bad;
      }
      ++k;
    }
  }
  return Step::ok;
}

inline JpegEntropyCheck::Step JpegEntropyCheck::dc_first_mcu(JpegBits& reader, Position& at) {
  for (std::uint8_t b = 0; b < scan_.blocks_in_mcu; ++b) {
    const std::uint8_t c = scan_.block_component[b];
    const std::int32_t high = components_[scan_.component[c]].dc_limit >> scan_.al;
    const std::int32_t low = -high;
    DADADEV_SYMBOL(size, dc_tables_[scan_.dc_table[c]], kNotInDcTable)
    if (size > kMaxDcSize) {
      problem_ = kLargeDc;
      return Step::bad;
    }
    if (size != 0) {
      if (!reader.need(size)) return Step::more;
      at.dc[c] += extend(reader.peek(size), size);
      reader.skip(size);
      if (at.dc[c] < low || at.dc[c] > high) {
        problem_ = "a DC coefficient larger than 8-bit samples give";
        return Step::bad;
      }
    }
  }
  return Step::ok;
}

JpegEntropyCheck::Step JpegEntropyCheck::end_of_band_run(JpegBits& reader, const Position& at, unsigned r,
                                                         std::uint32_t& run) {
  run = std::uint32_t{1} << r;
  if (r != 0) {
    if (!reader.need(static_cast<int>(r))) return Step::more;
    run += reader.peek(static_cast<int>(r));
    reader.skip(static_cast<int>(r));
  }
  // An encoder ends its runs with the scan and with each restart interval.
  std::uint64_t left = scan_.mcus - at.mcu - 1;
  if (restart_interval_ != 0) left = std::min<std::uint64_t>(left, at.restart_left - 1);
  if (run - 1 > left) {
    problem_ = "an end-of-band run past the blocks left before the next marker";
    return Step::bad;
  }
  return Step::ok;
}

inline JpegEntropyCheck::Step JpegEntropyCheck::ac_first_mcu(JpegBits& reader, Position& at) {
  if (at.eobrun > 0) {
    --at.eobrun;
    return Step::ok;
  }
  const AcTable& table = ac_tables_[scan_.ac_table[0]];
  const Component& component = components_[scan_.component[0]];
  // Kept apart from the reader's bits until the block is done, so that
  // neither has to go through memory for the other.
  std::uint64_t nonzero = 0;
  const int end = scan_.se;
  for (int k = scan_.ss; k <= end;) {
    if (reader.count < 26) reader.fill();
    const std::uint16_t fast = table.ac_fast[reader.peek(AcTable::kAcBits)];
    if (fast != 0 && (fast & 63) <= reader.count) {
      const std::uint32_t coded = reader.peek(fast & 63);  // the code, then its magnitude bits
      reader.skip(fast & 63);
      if ((fast & AcTable::kSizeMask) == 0) break;  // end of band, this block alone
      k += fast >> 10;
      if (k > end + 1) {
        problem_ = kPastBand;
        return Step::bad;
      }
      const int size = (fast & AcTable::kSizeMask) >> 6;
      if (size + scan_.al > component.max_size[static_cast<std::size_t>(k - 1)] &&
          too_large(component, k - 1, coded & ((1u << size) - 1), size, scan_.al)) {
        problem_ = kLargeAc;
        return Step::bad;
      }
      nonzero |= std::uint64_t{1} << (k - 1);
      continue;
    }
    DADADEV_SYMBOL(rs, table, kNotInAcTable)
    const int run = rs >> 4;
    const int size = rs & 15;
    if (size == 0) {
      if (run == 15) {
        k += 16;
        if (k > end) {
          problem_ = kPastBand;
          return Step::bad;
        }
        continue;
      }
      std::uint32_t blocks = 0;
      const Step step = end_of_band_run(reader, at, static_cast<unsigned>(run), blocks);
      if (step != Step::ok) return step;
      at.eobrun = blocks - 1;
      break;
    }
    if (size > kMaxAcSize) {
      problem_ = kLargeAc;
      return Step::bad;
    }
    k += run;
    if (!reader.need(size)) return Step::more;
    const std::uint32_t magnitude_bits = reader.peek(size);
    reader.skip(size);
    // Judged past its bits, as on the fast path.
    if (k > end) {
      problem_ = kPastBand;
      return Step::bad;
    }
    if (too_large(component, k, magnitude_bits, size, scan_.al)) {
      problem_ = kLargeAc;
      return Step::bad;
    }
    nonzero |= std::uint64_t{1} << k;
    ++k;
  }
  components_[scan_.component[0]].nonzero[at.mcu] |= nonzero;
  return Step::ok;
}

inline JpegEntropyCheck::Step JpegEntropyCheck::ac_refine_mcu(JpegBits& reader, Position& at) {
  const AcTable& table = ac_tables_[scan_.ac_table[0]];
  const std::uint64_t before = components_[scan_.component[0]].nonzero[at.mcu];  // what earlier scans left
  std::uint64_t nonzero = before;
  const int end = scan_.se;
  const std::uint64_t band = end == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (end + 1)) - 1;
  int k = scan_.ss;
  if (at.eobrun == 0) {
    for (; k <= end; ++k) {
      int run = 0;
      int size = 0;
      if (reader.count < 26) reader.fill();
      const std::uint16_t fast = table.ac_fast[reader.peek(AcTable::kAcBits)];
      if (fast != 0 && (fast & 63) <= reader.count && (fast & AcTable::kSizeMask) <= 1 << 6) {
        // A code of size 1 with its sign bit, or the end of this block's band.
        reader.skip(fast & 63);
        run = (fast >> 10) - 1;
        size = (fast >> 6) & 15;
        if (size == 0) {
          at.eobrun = 1;
          break;
        }
      } else {
        DADADEV_SYMBOL(rs, table, kNotInAcTable)
        run = rs >> 4;
        size = rs & 15;
        if (size != 0) {
          if (size != 1) {
            problem_ = "a refinement of a magnitude other than 1";
            return Step::bad;
          }
          if (!reader.need(1)) return Step::more;
          reader.skip(1);
        } else if (run != 15) {
          std::uint32_t blocks = 0;
          const Step step = end_of_band_run(reader, at, static_cast<unsigned>(run), blocks);
          if (step != Step::ok) return step;
          at.eobrun = blocks;
          break;
        }
      }
      // Past `run` coefficients still zero to the one the symbol is about
      // (past 16 for a run of zeros alone); each coefficient already nonzero
      // on the way takes a correction bit.
      const std::uint64_t zeros = ~before & band >> k << k;
      int target = 64;
      if (run < 4) {
        // Short runs, the most: the lowest zeros dropped, with no branch
        // on how many.
        std::array<std::uint64_t, 4> dropped{zeros, 0, 0, 0};
        for (std::size_t i = 1; i < 4; ++i) dropped[i] = dropped[i - 1] & (dropped[i - 1] - 1);
        const std::uint64_t rest = dropped[static_cast<std::size_t>(run)];
        if (rest != 0) target = std::countr_zero(rest);
      } else {
        target = nth_one(zeros, run);
      }
      if (target == 64) {
        problem_ = kPastBand;
        return Step::bad;
      }
      if (!skip_bits(reader, target - k - run)) return Step::more;
      k = target;
      if (size != 0) nonzero |= std::uint64_t{1} << k;
    }
  }
  if (at.eobrun > 0) {
    // The rest of the band holds no new coefficient: a correction bit for
    // each one already nonzero.
    if (k <= end && !skip_bits(reader, bit_count(before & band >> k << k))) return Step::more;
    --at.eobrun;
  }
  components_[scan_.component[0]].nonzero[at.mcu] = nonzero;
  return Step::ok;
}

#undef DADADEV_SYMBOL

}  // namespace dadadev::detail
