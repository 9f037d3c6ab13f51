#include "format_checks.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>

#define ZLIB_CONST
#include <zlib.h>

namespace dadadev::detail {
namespace {

// zlib counts in uInt; larger spans go through in pieces of this size.
constexpr std::uint64_t zlib_piece = std::uint64_t{1} << 30;

std::uint32_t crc32_of(ByteView bytes, std::uint32_t crc = 0) {
  uLong c = crc;
  while (!bytes.empty()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), zlib_piece));
    c = ::crc32(c, bytes.data(), static_cast<uInt>(n));
    bytes = bytes.subspan(n);
  }
  return static_cast<std::uint32_t>(c);
}

// Readers of fields whose bytes the caller has checked to lie inside the view.
std::uint32_t le16(ByteView b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
std::uint32_t le32(ByteView b, std::uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
std::uint64_t le64(ByteView b, std::uint64_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}
std::uint32_t be32(ByteView b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

// Whether `count` bytes from `at` lie inside a view of `size` bytes, without overflow.
bool fits(std::uint64_t size, std::uint64_t at, std::uint64_t count) { return at <= size && count <= size - at; }

struct Inflated {
  enum class Status { ended, data_error, out_of_input, over_cap } status;
  std::uint64_t consumed = 0;  // input bytes used; exact when ended
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
};

// Raw deflate decoding that keeps only the CRC and the length of its output.
class Inflater {
 public:
  Inflater() : out_(std::size_t{64} << 10) {
    if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Inflated run(ByteView in, std::uint64_t cap) {
    if (inflateReset(&zs_) != Z_OK) throw std::bad_alloc();
    zs_.avail_in = 0;  // nothing left over from the previous member
    Inflated r{Inflated::Status::out_of_input};
    std::uint64_t fed = 0;
    for (;;) {
      if (zs_.avail_in == 0 && fed < in.size()) {
        const auto n = std::min<std::uint64_t>(in.size() - fed, zlib_piece);
        zs_.next_in = in.data() + fed;
        zs_.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t made = out_.size() - zs_.avail_out;
      r.crc = crc32_of(ByteView(out_.data(), made), r.crc);
      r.produced += made;
      r.consumed = fed - zs_.avail_in;
      if (r.produced > cap) {
        r.status = Inflated::Status::over_cap;
        return r;
      }
      switch (rc) {
        case Z_OK:
          continue;
        case Z_STREAM_END:
          r.status = Inflated::Status::ended;
          return r;
        case Z_MEM_ERROR:
          throw std::bad_alloc();
        case Z_BUF_ERROR:  // no progress possible without more input
          if (zs_.avail_in != 0) {
            r.status = Inflated::Status::data_error;
            return r;
          }
          if (fed == in.size()) {
            r.status = Inflated::Status::out_of_input;
            return r;
          }
          continue;
        default:  // Z_DATA_ERROR, Z_NEED_DICT (no dictionary in raw deflate)
          r.status = Inflated::Status::data_error;
          return r;
      }
    }
  }

 private:
  z_stream zs_{};
  Bytes out_;
};

class Parser {
 public:
  Parser(ByteView head, const FormatLimits& limits) : head_(head), limits_(limits), budget_(limits.inflated_per_call) {}

  std::vector<FormatCheck> run() && {
    static constexpr std::array<std::uint8_t, 8> png_signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (fits(head_.size(), 0, 4) && le32(head_, 0) == 0x04034B50) {
      zip();
    } else if (fits(head_.size(), 0, 8) && std::equal(png_signature.begin(), png_signature.end(), head_.begin())) {
      png();
    } else if (fits(head_.size(), 0, 3) && head_[0] == 0x1F && head_[1] == 0x8B && head_[2] == 8) {
      gzip();
    }
    return std::move(checks_);
  }

 private:
  // Counts one more structure; false once the limit is reached.
  bool another() { return visited_++ < limits_.structures; }

  void report(FormatKind kind, std::uint64_t begin, std::uint64_t end, bool passed) {
    if (passed || anchored_) checks_.push_back({kind, begin, end, passed});
    // What follows is found through this structure's lengths, proven only by a pass.
    anchored_ = passed;
  }
  void step_over() { anchored_ = false; }

  // Inflates within the per-member cap and what is left of the call's budget.
  // Empty when the budget is spent: the parse must end.
  std::optional<Inflated> inflate_member(ByteView in) {
    if (budget_ == 0) return std::nullopt;
    if (!inflater_) inflater_.emplace();
    const std::uint64_t cap = std::min(limits_.inflated_per_member, budget_);
    Inflated r = inflater_->run(in, cap);
    budget_ -= std::min(r.produced, budget_);
    if (r.status == Inflated::Status::over_cap && cap < limits_.inflated_per_member) return std::nullopt;
    return r;
  }

  void zip();
  void png();
  void gzip();

  ByteView head_;
  FormatLimits limits_;
  std::uint64_t budget_;
  std::size_t visited_ = 0;
  bool anchored_ = true;  // the next structure's offset is proven
  std::optional<Inflater> inflater_;
  std::vector<FormatCheck> checks_;
};

// ZIP local file headers, each followed by its data and, with flag bit 3, a
// data descriptor; the central directory after the last member ends the parse.
void Parser::zip() {
  constexpr std::uint32_t local_signature = 0x04034B50;
  constexpr std::uint32_t descriptor_signature = 0x08074B50;
  const std::uint64_t size = head_.size();
  std::uint64_t pos = 0;
  while (another()) {
    if (!fits(size, pos, 30) || le32(head_, pos) != local_signature) return;
    const std::uint32_t flags = le16(head_, pos + 6);
    const std::uint32_t method = le16(head_, pos + 8);
    const std::uint32_t crc = le32(head_, pos + 14);
    std::uint64_t csize = le32(head_, pos + 18);
    std::uint64_t usize = le32(head_, pos + 22);
    const std::uint64_t extra = pos + 30 + le16(head_, pos + 26);
    const std::uint64_t data = extra + le16(head_, pos + 28);
    if (data > size) return;

    // ZIP64: a header field of all ones is in the extra field's record 1,
    // which in a local header holds both sizes; its descriptor has 8-byte sizes.
    bool zip64 = false;
    for (std::uint64_t at = extra; at + 4 <= data;) {
      const std::uint32_t id = le16(head_, at);
      const std::uint32_t length = le16(head_, at + 2);
      if (at + 4 + length > data) break;
      if (id == 1) {
        // Both sizes, or (as in the central directory) only those whose
        // header field is all ones, uncompressed first.
        zip64 = true;
        if (length >= 16) {
          if (usize == 0xFFFFFFFF) usize = le64(head_, at + 4);
          if (csize == 0xFFFFFFFF) csize = le64(head_, at + 12);
        } else if (length >= 8) {
          (usize == 0xFFFFFFFF ? usize : csize) = le64(head_, at + 4);
        }
        break;
      }
      at += 4 + length;
    }

    const bool checkable = (flags & 1) == 0 && (method == 0 || method == 8);
    if ((flags & 8) == 0) {
      if ((csize == 0xFFFFFFFF || usize == 0xFFFFFFFF) && !zip64) return;
      if (!fits(size, data, csize)) return;
      const std::uint64_t end = data + csize;
      const ByteView body = head_.subspan(data, csize);
      if (!checkable) {
        step_over();
      } else if (method == 0) {
        report(FormatKind::zip_member, pos, end, csize == usize && crc32_of(body) == crc);
      } else {
        const std::optional<Inflated> r = inflate_member(body);
        if (!r) return;
        if (r->status == Inflated::Status::over_cap) {
          step_over();
        } else {
          report(FormatKind::zip_member, pos, end,
                 r->status == Inflated::Status::ended && r->consumed == csize && r->produced == usize && r->crc == crc);
        }
      }
      pos = end;
      continue;
    }

    // Flag bit 3: sizes and CRC follow the data, in a descriptor with or
    // without its signature. A deflate stream shows where its data ends; a
    // stored member's end is found by the descriptor's signature and its
    // compressed size matching the distance.
    if (!checkable) return;
    // The descriptor's sizes take 8 bytes when the header has ZIP64 sizes;
    // some writers use 8 without them, or 4 with them, so the other width is
    // accepted too when all its fields agree with the data.
    const std::uint64_t width = zip64 ? 8 : 4;
    constexpr std::uint64_t longest_descriptor = 4 + 4 + 8 + 8;
    struct Descriptor {
      std::uint32_t crc;
      std::uint64_t csize;
      std::uint64_t usize;
      std::uint64_t end;
    };
    // Those at `at` whose compressed size is the distance from the data, the likeliest first.
    const auto descriptors_at = [&](std::uint64_t at, bool signed_only) {
      std::vector<Descriptor> found;
      for (const std::uint64_t w : {width, 12 - width}) {
        for (const bool with_signature : {true, false}) {
          if (!with_signature && signed_only) continue;
          std::uint64_t q = at;
          if (with_signature) {
            if (!fits(size, q, 4) || le32(head_, q) != descriptor_signature) continue;
            q += 4;
          }
          if (!fits(size, q, 4 + 2 * w)) continue;
          const auto field = [&](std::uint64_t f) { return w == 8 ? le64(head_, f) : le32(head_, f); };
          const Descriptor d{le32(head_, q), field(q + 4), field(q + 4 + w), q + 4 + 2 * w};
          if (d.csize == at - data) found.push_back(d);
        }
      }
      return found;
    };
    // Of those, the one followed by what follows a member (a local header or
    // the central directory), else the likeliest.
    const auto likeliest = [&](const std::vector<Descriptor>& found) {
      for (const Descriptor& d : found) {
        if (fits(size, d.end, 4) && (le32(head_, d.end) == local_signature || le32(head_, d.end) == 0x02014B50)) return d;
      }
      return found.front();
    };
    // A failure spans every layout read, the true one among them.
    const auto fail = [&](const std::vector<Descriptor>& found) {
      const auto longest = std::max_element(found.begin(), found.end(), [](auto& a, auto& b) { return a.end < b.end; });
      report(FormatKind::zip_member, pos, longest->end, false);
    };
    // Reports the member against those at `at`: passed by one that agrees
    // with the data, else failed. Gives where the next member starts; empty
    // when the head may cut the true descriptor short (one of another layout
    // would then look wrong).
    const auto settle = [&](const std::vector<Descriptor>& found, std::uint64_t at, std::uint32_t data_crc,
                            std::uint64_t data_size) -> std::optional<std::uint64_t> {
      for (const Descriptor& d : found) {
        if (d.crc == data_crc && d.usize == data_size) {
          report(FormatKind::zip_member, pos, d.end, true);
          return d.end;
        }
      }
      if (!fits(size, at, longest_descriptor)) return std::nullopt;
      fail(found);
      return likeliest(found).end;
    };

    std::optional<Inflated> r;
    if (method == 8) {
      r = inflate_member(head_.subspan(data));
      if (!r) return;
      if (r->status == Inflated::Status::ended) {
        if (const auto found = descriptors_at(data + r->consumed, false); !found.empty()) {
          const auto next = settle(found, data + r->consumed, r->crc, r->produced);
          if (!next) return;
          pos = *next;
          continue;
        }
      }
    }
    // The first signed descriptor whose compressed size is its distance from the data.
    std::vector<Descriptor> found;
    std::uint64_t at = data;
    static constexpr std::array<std::uint8_t, 4> signature{'P', 'K', 7, 8};
    for (auto it = head_.begin() + static_cast<std::ptrdiff_t>(data); found.empty();) {
      it = std::search(it, head_.end(), signature.begin(), signature.end());
      if (it == head_.end()) break;
      at = static_cast<std::uint64_t>(it - head_.begin());
      found = descriptors_at(at, true);
      ++it;
    }
    if (!found.empty()) {
      if (method == 0) {
        const auto next = settle(found, at, crc32_of(head_.subspan(data, at - data)), at - data);
        if (!next) return;
        pos = *next;
        continue;
      }
      if (r->status == Inflated::Status::over_cap) {
        step_over();
      } else {
        fail(found);  // the stream does not end at its descriptor
      }
      pos = likeliest(found).end;
      continue;
    }
    // No end to be found: a broken stream proves a wrong byte up to where it
    // broke, one that ended a wrong byte up to where its descriptor should be.
    if (method == 8 && r->status == Inflated::Status::data_error) {
      report(FormatKind::zip_member, pos, data + r->consumed, false);
    } else if (method == 8 && r->status == Inflated::Status::ended && fits(size, data + r->consumed, longest_descriptor)) {
      report(FormatKind::zip_member, pos, data + r->consumed + longest_descriptor, false);
    }
    return;
  }
}

// The PNG signature, then chunks (length, type, data, CRC of type and data) up to IEND.
void Parser::png() {
  const std::uint64_t size = head_.size();
  std::uint64_t pos = 8;
  while (another()) {
    if (!fits(size, pos, 12)) return;
    const std::uint64_t length = be32(head_, pos);
    if (length > 0x7FFFFFFF) return;
    const auto type = head_.subspan(pos + 4, 4);
    const auto letter = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!std::all_of(type.begin(), type.end(), letter)) return;
    if (!fits(size, pos + 12, length)) return;
    const std::uint64_t end = pos + 12 + length;
    report(FormatKind::png_chunk, pos, end, crc32_of(head_.subspan(pos + 4, 4 + length)) == be32(head_, pos + 8 + length));
    const bool last = type[0] == 'I' && type[1] == 'E' && type[2] == 'N' && type[3] == 'D';
    if (last) return;
    pos = end;
  }
}

// gzip members one after another: a header, a deflate stream, then the CRC-32
// and the length modulo 2^32 of the inflated data.
void Parser::gzip() {
  enum : std::uint8_t { fhcrc = 2, fextra = 4, fname = 8, fcomment = 16, reserved = 0xE0 };
  const std::uint64_t size = head_.size();
  std::uint64_t pos = 0;
  while (another()) {
    if (!fits(size, pos, 10) || head_[pos] != 0x1F || head_[pos + 1] != 0x8B || head_[pos + 2] != 8) return;
    const std::uint8_t flags = head_[pos + 3];
    if (flags & reserved) return;
    std::uint64_t p = pos + 10;
    if (flags & fextra) {
      if (!fits(size, p, 2)) return;
      p += 2 + le16(head_, p);
      if (p > size) return;
    }
    for (const std::uint8_t text : {fname, fcomment}) {
      if (!(flags & text)) continue;
      const auto zero = std::find(head_.begin() + static_cast<std::ptrdiff_t>(p), head_.end(), std::uint8_t{0});
      if (zero == head_.end()) return;
      p = static_cast<std::uint64_t>(zero - head_.begin()) + 1;
    }
    bool header_ok = true;
    if (flags & fhcrc) {
      if (!fits(size, p, 2)) return;
      header_ok = (crc32_of(head_.subspan(pos, p - pos)) & 0xFFFF) == le16(head_, p);
      p += 2;
    }
    const std::optional<Inflated> r = inflate_member(head_.subspan(p));
    if (!r) return;
    switch (r->status) {
      case Inflated::Status::ended:
        break;
      case Inflated::Status::data_error:
        report(FormatKind::gzip_member, pos, p + r->consumed, false);
        return;
      default:  // runs past `head`, or over the cap: its end is unknown
        return;
    }
    const std::uint64_t trailer = p + r->consumed;
    if (!fits(size, trailer, 8)) return;
    report(FormatKind::gzip_member, pos, trailer + 8,
           header_ok && le32(head_, trailer) == r->crc && le32(head_, trailer + 4) == static_cast<std::uint32_t>(r->produced));
    pos = trailer + 8;
  }
}

}  // namespace

std::vector<FormatCheck> format_checks(ByteView head, const FormatLimits& limits) {
  return Parser(head, limits).run();
}

std::vector<FormatCheck> format_checks(ByteView head) { return format_checks(head, FormatLimits{}); }

std::optional<FormatCheck> pe_image_check(ByteView file) {
  const auto le16 = [&file](std::size_t at) { return static_cast<std::uint32_t>(file[at] | (file[at + 1] << 8)); };
  const auto le32 = [&](std::size_t at) { return le16(at) | (le16(at + 2) << 16); };
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return std::nullopt;
  const std::size_t pe = le32(0x3C);
  if (pe > file.size() - 24 || std::memcmp(file.data() + pe, "PE\0\0", 4) != 0) return std::nullopt;
  FormatCheck check{FormatKind::pe_image, 0, file.size(), false};
  const std::size_t sections = le16(pe + 6);
  const std::size_t optional_size = le16(pe + 20);
  const std::size_t optional = pe + 24;
  if (optional + 2 > file.size()) return check;
  const std::uint32_t magic = le16(optional);
  // The optional header's own size: its fixed part and 16 data directories.
  const std::size_t expected = magic == 0x10B ? 0xE0 : magic == 0x20B ? 0xF0 : 0;
  const std::size_t table = optional + optional_size;
  if (expected == 0 || optional_size != expected || sections == 0 || sections > 96 ||
      table + 40 * sections > file.size())
    return check;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t at = table + 40 * i;
    const std::uint64_t raw_size = le32(at + 16), raw_at = le32(at + 20);
    if (raw_size != 0 && raw_at + raw_size > file.size()) return check;
  }
  const std::size_t checksum_at = optional + 64;
  const std::uint32_t stored = le32(checksum_at);
  if (stored != 0) {
    // The sum of the file's 16-bit words, carries folded back in, the
    // checksum field taken as zero, plus the file's length.
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < file.size(); at += 2) {
      if (at == checksum_at || at == checksum_at + 2) continue;
      sum += at + 1 < file.size() ? le16(at) : file[at];
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (((sum + file.size()) & 0xFFFFFFFFu) != stored) return check;
  }
  check.passed = true;
  return check;
}

}  // namespace dadadev::detail
