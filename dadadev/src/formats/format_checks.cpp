#include "format_checks.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>

#define ZLIB_CONST
#include <zlib.h>

#include "byte_fields.hpp"
#include "dadadev/ascii.hpp"
#include "format_magic.hpp"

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

// --- ZIP ----------------------------------------------------------------------

// A local file header, its ZIP64 sizes applied.
struct ZipHeader {
  std::uint64_t pos;  // where the header starts
  std::uint32_t flags;
  std::uint32_t method;
  std::uint32_t crc;
  std::uint64_t csize;
  std::uint64_t usize;
  std::uint64_t data;  // where the member's data starts
  bool zip64;          // the extra field holds a ZIP64 record

  // Neither encrypted nor of a method other than stored and deflate.
  [[nodiscard]] bool checkable() const { return (flags & 1) == 0 && (method == 0 || method == 8); }
};

// A data descriptor as read in one layout.
struct ZipDescriptor {
  std::uint32_t crc;
  std::uint64_t csize;
  std::uint64_t usize;
  std::uint64_t end;
};

// Signature, CRC and two 8-byte sizes.
constexpr std::uint64_t kLongestZipDescriptor = 4 + 4 + 8 + 8;

// ZIP64: a header field of all ones is in the extra field's record 1, which
// in a local header holds both sizes; its descriptor has 8-byte sizes. The
// extra field runs from `extra` to the data.
void read_zip64_record(ByteView head, std::uint64_t extra, ZipHeader& header) {
  for (std::uint64_t at = extra; at + 4 <= header.data;) {
    const std::uint32_t id = le16(head, at);
    const std::uint32_t length = le16(head, at + 2);
    if (at + 4 + length > header.data) return;
    if (id == 1) {
      // Both sizes, or (as in the central directory) only those whose
      // header field is all ones, uncompressed first.
      header.zip64 = true;
      if (length >= 16) {
        if (header.usize == 0xFFFFFFFF) header.usize = le64(head, at + 4);
        if (header.csize == 0xFFFFFFFF) header.csize = le64(head, at + 12);
      } else if (length >= 8) {
        (header.usize == 0xFFFFFFFF ? header.usize : header.csize) = le64(head, at + 4);
      }
      return;
    }
    at += 4 + length;
  }
}

// The local file header at `pos`; empty when there is none, or when its
// name and extra field run past the head.
std::optional<ZipHeader> zip_header_at(ByteView head, std::uint64_t pos) {
  if (!fits(head, pos, 30) || !holds_at(head, pos, magic::kZipLocalHeader)) return std::nullopt;
  const std::uint64_t extra = pos + 30 + le16(head, pos + 26);
  ZipHeader header{pos,
                   le16(head, pos + 6),
                   le16(head, pos + 8),
                   le32(head, pos + 14),
                   le32(head, pos + 18),
                   le32(head, pos + 22),
                   extra + le16(head, pos + 28),
                   false};
  if (header.data > head.size()) return std::nullopt;
  read_zip64_record(head, extra, header);
  return header;
}

// The descriptors at `at` whose compressed size is the distance from the
// data, the likeliest first. Their sizes take 8 bytes when the header has
// ZIP64 sizes; some writers use 8 without them, or 4 with them, so the other
// width is tried too.
std::vector<ZipDescriptor> zip_descriptors_at(ByteView head, const ZipHeader& header, std::uint64_t at,
                                              bool signed_only) {
  const std::uint64_t width = header.zip64 ? 8 : 4;
  std::vector<ZipDescriptor> found;
  for (const std::uint64_t w : {width, 12 - width}) {
    for (const bool with_signature : {true, false}) {
      if (!with_signature && signed_only) continue;
      std::uint64_t q = at;
      if (with_signature) {
        if (!holds_at(head, q, magic::kZipDescriptor)) continue;
        q += 4;
      }
      if (!fits(head, q, 4 + 2 * w)) continue;
      const auto size_at = [&](std::uint64_t f) { return w == 8 ? le64(head, f) : le32(head, f); };
      const ZipDescriptor d{le32(head, q), size_at(q + 4), size_at(q + 4 + w), q + 4 + 2 * w};
      if (d.csize == at - header.data) found.push_back(d);
    }
  }
  return found;
}

// Of the descriptors found, the one followed by what follows a member (a
// local header or the central directory), else the likeliest.
ZipDescriptor likeliest_descriptor(ByteView head, const std::vector<ZipDescriptor>& found) {
  for (const ZipDescriptor& d : found) {
    if (holds_at(head, d.end, magic::kZipLocalHeader) || holds_at(head, d.end, magic::kZipCentralHeader)) return d;
  }
  return found.front();
}

// The signed descriptors at the first place after the data where any stands
// whose compressed size is its distance from the data.
struct SignedDescriptors {
  std::uint64_t at;
  std::vector<ZipDescriptor> found;  // empty when there is none
};

SignedDescriptors first_signed_descriptors(ByteView head, const ZipHeader& header) {
  SignedDescriptors result{header.data, {}};
  const std::string_view signature = magic::kZipDescriptor;
  for (auto it = head.begin() + static_cast<std::ptrdiff_t>(header.data); result.found.empty(); ++it) {
    it = std::search(it, head.end(), signature.begin(), signature.end(),
                     [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
    if (it == head.end()) break;
    result.at = static_cast<std::uint64_t>(it - head.begin());
    result.found = zip_descriptors_at(head, header, result.at, true);
  }
  return result;
}

class Parser {
 public:
  Parser(ByteView head, const FormatLimits& limits) : head_(head), limits_(limits), budget_(limits.inflated_per_call) {}

  std::vector<FormatCheck> run() && {
    if (holds_at(head_, 0, magic::kZipLocalHeader)) {
      zip();
    } else if (holds_at(head_, 0, magic::kPng)) {
      png();
    } else if (holds_at(head_, 0, magic::kGzipDeflate)) {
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
  std::optional<std::uint64_t> zip_member_with_sizes(const ZipHeader& header);
  std::optional<std::uint64_t> zip_member_with_descriptor(const ZipHeader& header);
  void fail_zip_member(const ZipHeader& header, const std::vector<ZipDescriptor>& found);
  std::optional<std::uint64_t> settle_zip_member(const ZipHeader& header, const std::vector<ZipDescriptor>& found,
                                                 std::uint64_t at, std::uint32_t data_crc, std::uint64_t data_size);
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
  std::uint64_t pos = 0;
  while (another()) {
    const std::optional<ZipHeader> header = zip_header_at(head_, pos);
    if (!header) return;
    const std::optional<std::uint64_t> next =
        (header->flags & 8) == 0 ? zip_member_with_sizes(*header) : zip_member_with_descriptor(*header);
    if (!next) return;
    pos = *next;
  }
}

// A member whose header gives its sizes and CRC.
std::optional<std::uint64_t> Parser::zip_member_with_sizes(const ZipHeader& header) {
  if ((header.csize == 0xFFFFFFFF || header.usize == 0xFFFFFFFF) && !header.zip64) return std::nullopt;
  if (!fits(head_, header.data, header.csize)) return std::nullopt;
  const std::uint64_t end = header.data + header.csize;
  const ByteView body = head_.subspan(header.data, header.csize);
  if (!header.checkable()) {
    step_over();
  } else if (header.method == 0) {
    report(FormatKind::zip_member, header.pos, end, header.csize == header.usize && crc32_of(body) == header.crc);
  } else {
    const std::optional<Inflated> r = inflate_member(body);
    if (!r) return std::nullopt;
    if (r->status == Inflated::Status::over_cap) {
      step_over();
    } else {
      report(FormatKind::zip_member, header.pos, end,
             r->status == Inflated::Status::ended && r->consumed == header.csize && r->produced == header.usize &&
                 r->crc == header.crc);
    }
  }
  return end;
}

// Flag bit 3: sizes and CRC follow the data, in a descriptor with or without
// its signature. A deflate stream shows where its data ends; a stored
// member's end is found by the descriptor's signature and its compressed
// size matching the distance.
std::optional<std::uint64_t> Parser::zip_member_with_descriptor(const ZipHeader& header) {
  if (!header.checkable()) return std::nullopt;
  std::optional<Inflated> r;
  if (header.method == 8) {
    r = inflate_member(head_.subspan(header.data));
    if (!r) return std::nullopt;
    if (r->status == Inflated::Status::ended) {
      const std::uint64_t at = header.data + r->consumed;
      if (const auto found = zip_descriptors_at(head_, header, at, false); !found.empty())
        return settle_zip_member(header, found, at, r->crc, r->produced);
    }
  }
  const SignedDescriptors later = first_signed_descriptors(head_, header);
  if (!later.found.empty()) {
    if (header.method == 0) {
      const std::uint64_t length = later.at - header.data;
      return settle_zip_member(header, later.found, later.at, crc32_of(head_.subspan(header.data, length)),
                               length);
    }
    if (r->status == Inflated::Status::over_cap) {
      step_over();
    } else {
      fail_zip_member(header, later.found);  // the stream does not end at its descriptor
    }
    return likeliest_descriptor(head_, later.found).end;
  }
  // No end to be found: a broken stream proves a wrong byte up to where it
  // broke, one that ended a wrong byte up to where its descriptor should be.
  if (header.method == 8 && r->status == Inflated::Status::data_error) {
    report(FormatKind::zip_member, header.pos, header.data + r->consumed, false);
  } else if (header.method == 8 && r->status == Inflated::Status::ended &&
             fits(head_, header.data + r->consumed, kLongestZipDescriptor)) {
    report(FormatKind::zip_member, header.pos, header.data + r->consumed + kLongestZipDescriptor, false);
  }
  return std::nullopt;
}

// A failure spans every layout read, the true one among them.
void Parser::fail_zip_member(const ZipHeader& header, const std::vector<ZipDescriptor>& found) {
  const auto longest = std::max_element(found.begin(), found.end(), [](auto& a, auto& b) { return a.end < b.end; });
  report(FormatKind::zip_member, header.pos, longest->end, false);
}

// Reports the member against the descriptors found at `at`: passed by one
// that agrees with the data, else failed. Gives where the next member
// starts; empty when the head may cut the true descriptor short (one of
// another layout would then look wrong).
std::optional<std::uint64_t> Parser::settle_zip_member(const ZipHeader& header, const std::vector<ZipDescriptor>& found,
                                                       std::uint64_t at, std::uint32_t data_crc,
                                                       std::uint64_t data_size) {
  for (const ZipDescriptor& d : found) {
    if (d.crc == data_crc && d.usize == data_size) {
      report(FormatKind::zip_member, header.pos, d.end, true);
      return d.end;
    }
  }
  if (!fits(head_, at, kLongestZipDescriptor)) return std::nullopt;
  fail_zip_member(header, found);
  return likeliest_descriptor(head_, found).end;
}

// The PNG signature, then chunks (length, type, data, CRC of type and data) up to IEND.
void Parser::png() {
  std::uint64_t pos = 8;
  while (another()) {
    if (!fits(head_, pos, 12)) return;
    const std::uint64_t length = be32(head_, pos);
    if (length > 0x7FFFFFFF) return;
    const auto type = head_.subspan(pos + 4, 4);
    if (!std::all_of(type.begin(), type.end(), is_ascii_letter<std::uint8_t>)) return;
    if (!fits(head_, pos + 12, length)) return;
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
    if (!fits(head_, pos, 10) || !holds_at(head_, pos, magic::kGzipDeflate)) return;
    const std::uint8_t flags = head_[pos + 3];
    if (flags & reserved) return;
    std::uint64_t p = pos + 10;
    if (flags & fextra) {
      if (!fits(head_, p, 2)) return;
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
      if (!fits(head_, p, 2)) return;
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
    if (!fits(head_, trailer, 8)) return;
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
  if (file.size() < 0x40 || !holds_at(file, 0, magic::kMz)) return std::nullopt;
  const std::size_t pe = le32(file, 0x3C);
  if (pe > file.size() - 24 || !holds_at(file, pe, magic::kPe)) return std::nullopt;
  FormatCheck check{FormatKind::pe_image, 0, file.size(), false};
  const std::size_t sections = le16(file, pe + 6);
  const std::size_t optional_size = le16(file, pe + 20);
  const std::size_t optional = pe + 24;
  if (optional + 2 > file.size()) return check;
  const std::uint32_t kind = le16(file, optional);
  // The optional header's own size: its fixed part and 16 data directories.
  const std::size_t expected = kind == magic::kPe32 ? 0xE0 : kind == magic::kPe32Plus ? 0xF0 : 0;
  const std::size_t table = optional + optional_size;
  if (expected == 0 || optional_size != expected || sections == 0 || sections > 96 ||
      table + 40 * sections > file.size())
    return check;
  for (std::size_t i = 0; i < sections; ++i) {
    const std::size_t at = table + 40 * i;
    const std::uint64_t raw_size = le32(file, at + 16), raw_at = le32(file, at + 20);
    if (raw_size != 0 && raw_at + raw_size > file.size()) return check;
  }
  const std::size_t checksum_at = optional + 64;
  const std::uint32_t stored = le32(file, checksum_at);
  if (stored != 0) {
    // The sum of the file's 16-bit words, carries folded back in, the
    // checksum field taken as zero, plus the file's length.
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < file.size(); at += 2) {
      if (at == checksum_at || at == checksum_at + 2) continue;
      sum += at + 1 < file.size() ? le16(file, at) : file[at];
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    if (((sum + file.size()) & 0xFFFFFFFFu) != stored) return check;
  }
  check.passed = true;
  return check;
}

}  // namespace dadadev::detail
