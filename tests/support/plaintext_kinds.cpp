#include "plaintext_kinds.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "krel_model.hpp"

namespace plaintext {

namespace {

// SplitMix64, as the Krel model draws its cycles: the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept : state_(seed ^ 0x6A09E667F3BCC909ull) {}

  std::uint64_t next() noexcept {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) noexcept { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) noexcept { return lo + below(hi - lo + 1); }
  double unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::uint8_t byte() noexcept { return static_cast<std::uint8_t>(next()); }

 private:
  std::uint64_t state_;
};

void put8(Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
void put_le16(Bytes& out, std::uint32_t v) {
  put8(out, v);
  put8(out, v >> 8);
}
void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v);
  put_le16(out, v >> 16);
}
void put_le64(Bytes& out, std::uint64_t v) {
  put_le32(out, static_cast<std::uint32_t>(v));
  put_le32(out, static_cast<std::uint32_t>(v >> 32));
}
void put_be16(Bytes& out, std::uint32_t v) {
  put8(out, v >> 8);
  put8(out, v);
}
void put_be32(Bytes& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v);
}
void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void put_bytes(Bytes& out, dadadev::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writers into a buffer already sized.
void set_le16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set_le32(Bytes& out, std::size_t at, std::uint32_t v) {
  set_le16(out, at, v);
  set_le16(out, at + 2, v >> 16);
}
void set_be16(Bytes& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void set_be32(Bytes& out, std::size_t at, std::uint32_t v) {
  set_be16(out, at, v >> 16);
  set_be16(out, at + 2, v);
}

std::uint32_t crc_of(dadadev::ByteView bytes, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

dadadev::ByteView view(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// zlib's deflate: raw (window_bits -15), zlib (15) or gzip (31, with `header`).
Bytes deflate_bytes(dadadev::ByteView data, int window_bits, gz_header* header = nullptr) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  if (header != nullptr && deflateSetHeader(&zs, header) != Z_OK) throw std::runtime_error("deflateSetHeader failed");
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 1024);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

constexpr std::string_view kWords[] = {
    "invoice", "customer", "quarterly", "report",  "shipment", "pending", "approved", "warehouse", "budget",
    "north",   "south",    "region",    "account", "balance",  "review",  "contract", "supplier",  "order",
    "delivery", "march",   "april",     "total",   "discount", "project", "meeting",  "the",       "and"};

std::string words(Rng& rng, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ' ';
    text += kWords[rng.below(std::size(kWords))];
  }
  return text;
}

}  // namespace

// --- Programs ---------------------------------------------------------------

namespace {

// Writes `size` bytes of code at `out`, which has room for 64 more (a run
// started at the last byte).
void write_code(std::uint64_t seed, std::uint8_t* out, std::size_t size) {
  // The most frequent bytes of x86-64 code: REX prefixes, mov, call, jumps,
  // ModRM bytes of stack accesses, two-byte escapes.
  static constexpr std::uint8_t kOpcodes[] = {0x48, 0x89, 0x8B, 0xE8, 0xFF, 0x0F, 0x85, 0x84, 0xC3, 0x83,
                                              0x45, 0x24, 0x4C, 0x74, 0xEB, 0xC7, 0x41, 0x8D, 0x75, 0x31};
  Rng rng(seed);
  std::size_t at = 0;
  while (at < size) {
    // Two bytes' worth of choices per draw: 10 bits pick what comes, 22 its value.
    std::uint64_t bits = rng.next();
    for (int half = 0; half < 2; ++half, bits >>= 32) {
      const auto choice = static_cast<std::uint32_t>(bits & 1023);
      const auto value = static_cast<std::uint32_t>((bits >> 10) & 0x3FFFFF);
      if (choice < 12) {
        // int3 between functions, or zeros of wide immediates and small tables
        const std::size_t run = choice < 6 ? 1 + value % 15 : 2 + value % 23;
        std::memset(out + at, choice < 6 ? 0xCC : 0x00, run);
        at += run;
      } else if (choice < 143) {
        out[at++] = 0x00;
      } else if (choice < 451) {
        out[at++] = kOpcodes[value % std::size(kOpcodes)];
      } else if (choice < 819) {
        out[at++] = static_cast<std::uint8_t>(1 + (value & 15) * ((value >> 4) & 15) / 4);  // displacements
      } else {
        out[at++] = static_cast<std::uint8_t>(value);
      }
    }
  }
}

}  // namespace

Bytes code_bytes(std::uint64_t seed, std::size_t size) {
  Bytes out(size + 64);
  write_code(seed, out.data(), size);
  out.resize(size);
  return out;
}

namespace {

// The header block of a PE image (SizeOfHeaders 0x400), its section table
// left to fill once the sections are laid out.
Bytes pe_header(Rng& rng, bool library) {
  Bytes h;
  put_text(h, "MZ");
  put_le16(h, 0x90);   // bytes on the last page
  put_le16(h, 3);      // pages
  put_le16(h, 0);      // relocations
  put_le16(h, 4);      // header paragraphs
  put_le16(h, 0);      // minimum allocation
  put_le16(h, 0xFFFF); // maximum allocation
  put_le16(h, 0);      // ss
  put_le16(h, 0xB8);   // sp
  put_le16(h, 0);      // checksum
  put_le16(h, 0);      // ip
  put_le16(h, 0);      // cs
  put_le16(h, 0x40);   // relocation table
  put_le16(h, 0);      // overlay
  h.resize(0x3C, 0);
  put_le32(h, 0x80);  // the PE header
  static constexpr std::uint8_t kStub[] = {0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD,
                                           0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21};
  put_bytes(h, kStub);
  put_text(h, "This program cannot be run in DOS mode.\r\r\n$");
  h.resize(0x80, 0);
  put_text(h, std::string_view("PE\0\0", 4));
  put_le16(h, 0x8664);  // machine
  put_le16(h, 0);       // sections: set later
  put_le32(h, static_cast<std::uint32_t>(0x5F000000 + rng.below(0x08000000)));
  put_le32(h, 0);
  put_le32(h, 0);
  put_le16(h, 0xF0);  // optional header size
  put_le16(h, library ? 0x2022 : 0x0022);
  const std::size_t optional = h.size();
  put_le16(h, 0x20B);  // PE32+
  put8(h, 14);
  put8(h, 29);
  for (int i = 0; i < 3; ++i) put_le32(h, static_cast<std::uint32_t>(rng.below(0x400000) & ~0x1FFu));  // sizes
  put_le32(h, static_cast<std::uint32_t>(0x1000 + rng.below(0x40000)));                                 // entry
  put_le32(h, 0x1000);                                                                                  // code base
  put_le64(h, library ? 0x180000000ull : 0x140000000ull);
  put_le32(h, 0x1000);  // section alignment
  put_le32(h, 0x200);   // file alignment
  put_le16(h, 6);
  put_le16(h, 0);
  put_le16(h, 0);
  put_le16(h, 0);
  put_le16(h, 6);
  put_le16(h, 0);
  put_le32(h, 0);
  put_le32(h, static_cast<std::uint32_t>(0x10000 + rng.below(0x800000)) & ~0xFFFu);  // image size
  put_le32(h, 0x400);                                                                 // headers size
  put_le32(h, 0);                                                                     // checksum
  put_le16(h, library ? 2 : 3);                                                       // subsystem
  put_le16(h, 0x8160);
  put_le64(h, 0x100000);
  put_le64(h, 0x1000);
  put_le64(h, 0x100000);
  put_le64(h, 0x1000);
  put_le32(h, 0);
  put_le32(h, 16);
  for (int i = 0; i < 16; ++i) {
    const bool used = i < 6 && rng.below(3) != 0;
    put_le32(h, used ? static_cast<std::uint32_t>(0x2000 + rng.below(0x100000)) : 0);
    put_le32(h, used ? static_cast<std::uint32_t>(8 + rng.below(0x2000)) : 0);
  }
  if (h.size() != optional + 0xF0) throw std::logic_error("PE optional header size");
  return h;
}

Bytes elf_header(Rng& rng) {
  Bytes h;
  put_text(h, "\x7F" "ELF");
  put8(h, 2);  // 64-bit
  put8(h, 1);  // little endian
  put8(h, 1);  // version
  h.resize(16, 0);
  put_le16(h, 3);  // shared object
  put_le16(h, 0x3E);
  put_le32(h, 1);
  put_le64(h, 0x1000 + rng.below(0x10000));  // entry
  put_le64(h, 64);                           // program headers
  put_le64(h, 0);  // no section headers, as after stripping them
  put_le32(h, 0);
  put_le16(h, 64);
  put_le16(h, 56);
  put_le16(h, 4);
  put_le16(h, 64);
  put_le16(h, 0);
  put_le16(h, 0);
  static constexpr std::uint32_t kTypes[] = {6, 3, 1, 1};     // PHDR, INTERP, LOAD, LOAD
  static constexpr std::uint32_t kFlags[] = {4, 4, 4, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    put_le32(h, kTypes[i]);
    put_le32(h, kFlags[i]);
    // The program headers themselves, the interpreter's name right after
    // them, then two loaded segments.
    static constexpr std::uint64_t kOffsets[] = {64, 64 + 4 * 56, 0, 0x1000};
    const std::uint64_t offset = kOffsets[i];
    put_le64(h, offset);
    put_le64(h, offset);
    put_le64(h, offset);
    const std::uint64_t length = i == 0 ? 4 * 56 : i == 1 ? 28 : 0x1000 + rng.below(0x40000);
    put_le64(h, length);
    put_le64(h, length);
    put_le64(h, i < 2 ? 8 : 0x1000);
  }
  put_text(h, std::string_view("/lib64/ld-linux-x86-64.so.2\0", 28));
  // .dynsym and .dynstr: small integers and names.
  while (h.size() < 0x700) {
    put_le32(h, static_cast<std::uint32_t>(rng.below(0x800)));
    put8(h, 0x12);
    put8(h, 0);
    put_le16(h, static_cast<std::uint32_t>(rng.below(30)));
    put_le64(h, rng.below(2) != 0 ? 0x1000 + rng.below(0x40000) : 0);
    put_le64(h, rng.below(0x400));
  }
  while (h.size() < 0x900) {
    put_text(h, kWords[rng.below(std::size(kWords))]);
    put8(h, 0);
  }
  return h;
}

}  // namespace

Bytes program(std::uint64_t seed, std::size_t size, const ProgramShape& shape) {
  Rng rng(seed);
  const bool pe = shape.format == Executable::pe;
  const std::size_t alignment = pe ? 0x200 : 0x1000;
  Bytes out = pe ? pe_header(rng, rng.below(2) != 0) : elf_header(rng);
  // The headers' own block: zeros up to the first section, as linkers write it.
  out.resize(pe ? 0x400 : 0x1000, 0);

  struct Section {
    std::size_t offset, size;
  };
  std::vector<Section> sections;
  std::uint64_t code_seed = seed * 0x2545F4914F6CDD1Dull;
  out.reserve(size + shape.max_section + shape.max_padding + alignment + 64);
  while (out.size() < size) {
    const std::size_t length = rng.between(shape.min_section, shape.max_section);
    const std::size_t at = out.size();
    out.resize(at + length + 64);
    write_code(++code_seed, out.data() + at, length);
    out.resize(at + length);
    sections.push_back({at, length});
    std::size_t pad = shape.max_padding == 0 ? 0 : rng.between(shape.min_padding, shape.max_padding);
    pad += (alignment - (out.size() + pad) % alignment) % alignment;
    out.insert(out.end(), pad, shape.fill);
  }
  out.resize(size);

  if (pe) {
    static constexpr std::string_view kNames[] = {".text", ".rdata", ".data", ".pdata", ".rsrc", ".reloc"};
    const std::size_t count = std::min(sections.size(), std::size(kNames));
    set_le16(out, 0x86, static_cast<std::uint32_t>(count));
    std::size_t at = 0x188;
    for (std::size_t i = 0; i < count && at + 40 <= out.size(); ++i, at += 40) {
      std::memcpy(out.data() + at, kNames[i].data(), kNames[i].size());
      // The last section's raw data ends with the file, cut to `size`.
      const std::size_t raw =
          std::min((sections[i].size + 0x1FF) & ~std::size_t{0x1FF}, out.size() - sections[i].offset);
      set_le32(out, at + 8, static_cast<std::uint32_t>(sections[i].size));
      set_le32(out, at + 12, static_cast<std::uint32_t>(0x1000 * (i + 1) + sections[i].offset));
      set_le32(out, at + 16, static_cast<std::uint32_t>(raw));
      set_le32(out, at + 20, static_cast<std::uint32_t>(sections[i].offset));
      set_le32(out, at + 36, i == 0 ? 0x60000020u : 0x40000040u);
    }
  }
  return out;
}

// --- Databases --------------------------------------------------------------

namespace {

constexpr std::size_t kPageSize = 4096;

void put_varint(Bytes& out, std::uint64_t v) {
  std::array<std::uint8_t, 10> groups{};
  std::size_t n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out.push_back(static_cast<std::uint8_t>(groups[n] | (n != 0 ? 0x80 : 0)));
}

// A record in SQLite's format: header of serial types, then the values.
class Record {
 public:
  void null() { types_.push_back(0); }
  void integer(std::int64_t v) {
    std::size_t width = 8;
    std::uint64_t type = 6;
    if (v >= -128 && v < 128) {
      width = 1;
      type = 1;
    } else if (v >= -32768 && v < 32768) {
      width = 2;
      type = 2;
    } else if (v >= -8388608 && v < 8388608) {
      width = 3;
      type = 3;
    } else if (v >= -2147483648LL && v < 2147483648LL) {
      width = 4;
      type = 4;
    }
    types_.push_back(type);
    for (std::size_t i = width; i-- > 0;) body_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
  }
  void real(double v) {
    types_.push_back(7);
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (std::size_t i = 8; i-- > 0;) body_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void text(std::string_view s) {
    types_.push_back(13 + 2 * s.size());
    put_text(body_, s);
  }
  void blob(dadadev::ByteView data) {
    types_.push_back(12 + 2 * data.size());
    put_bytes(body_, data);
  }
  // The record: its header's size, the serial types, the values.
  [[nodiscard]] Bytes payload() const {
    Bytes header;
    for (const std::uint64_t type : types_) put_varint(header, type);
    Bytes out;
    const std::size_t size = header.size() + (header.size() + 1 < 128 ? 1 : 2);
    put_varint(out, size);
    put_bytes(out, header);
    put_bytes(out, body_);
    return out;
  }
  // A table leaf cell: payload size, rowid, payload.
  [[nodiscard]] Bytes cell(std::uint64_t rowid) const {
    Bytes header;
    for (const std::uint64_t type : types_) put_varint(header, type);
    Bytes payload;
    put_varint(payload, header.size() + 1);  // short headers: one byte of size
    put_bytes(payload, header);
    put_bytes(payload, body_);
    Bytes out;
    put_varint(out, payload.size());
    put_varint(out, rowid);
    put_bytes(out, payload);
    return out;
  }

 private:
  std::vector<std::uint64_t> types_;
  Bytes body_;
};

// A table leaf page's header at `at`, the cell pointers after it and the
// cells packed at the page's end.
void leaf_page(Bytes& db, std::size_t page_start, std::size_t at, const std::vector<Bytes>& cells,
               std::size_t page_size = kPageSize) {
  std::size_t content = page_size;
  db[page_start + at] = 0x0D;
  set_be16(db, page_start + at + 3, static_cast<std::uint32_t>(cells.size()));
  std::size_t pointer = at + 8;
  for (const Bytes& cell : cells) {
    content -= cell.size();
    std::memcpy(db.data() + page_start + content, cell.data(), cell.size());
    set_be16(db, page_start + pointer, static_cast<std::uint32_t>(content));
    pointer += 2;
  }
  set_be16(db, page_start + at + 5, static_cast<std::uint32_t>(content % 65536));
}

// A table interior page at `page_start`: a cell per child but the last (its
// page number and its last rowid), the last child in the header.
void interior_page(Bytes& db, std::size_t page_start, const std::vector<std::pair<std::uint32_t, std::uint64_t>>& children,
                   std::size_t page_size = kPageSize) {
  std::size_t content = page_size;
  db[page_start] = 0x05;
  set_be16(db, page_start + 3, static_cast<std::uint32_t>(children.size() - 1));
  set_be32(db, page_start + 8, children.back().first);
  std::size_t pointer = 12;
  for (std::size_t i = 0; i + 1 < children.size(); ++i) {
    Bytes cell;
    put_be32(cell, children[i].first);
    put_varint(cell, children[i].second);
    content -= cell.size();
    std::memcpy(db.data() + page_start + content, cell.data(), cell.size());
    set_be16(db, page_start + pointer, static_cast<std::uint32_t>(content));
    pointer += 2;
  }
  set_be16(db, page_start + 5, static_cast<std::uint32_t>(content % 65536));
}

// A database file's header as the library writes it: the page size (65536
// stored as 1), format versions, a change counter drawn from `rng`, schema
// format 4, UTF-8 and the library's version.
void write_sqlite_header(Bytes& db, std::uint32_t page_size, Rng& rng) {
  std::memcpy(db.data(), "SQLite format 3\0", 16);
  set_be16(db, 16, page_size == 65536 ? 1 : page_size);
  db[18] = 1;
  db[19] = 1;
  db[21] = 64;
  db[22] = 32;
  db[23] = 32;
  const auto changes = static_cast<std::uint32_t>(1 + rng.below(5000));
  set_be32(db, 24, changes);
  set_be32(db, 44, 4);
  set_be32(db, 56, 1);
  set_be32(db, 92, changes);
  set_be32(db, 96, 3040001);
}

}  // namespace

Bytes sqlite_database(std::uint64_t seed, std::size_t pages, double min_fill, double max_fill) {
  Rng rng(seed);
  pages = std::max<std::size_t>(pages, 4);  // the root over two leaves at least
  Bytes db(pages * kPageSize, 0);
  write_sqlite_header(db, kPageSize, rng);
  set_be32(db, 28, static_cast<std::uint32_t>(pages));
  set_be32(db, 40, static_cast<std::uint32_t>(1 + rng.below(50)));

  Record schema;
  schema.text("table");
  schema.text("measurements");
  schema.text("measurements");
  schema.integer(2);
  schema.text(
      "CREATE TABLE measurements(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER, price REAL, note TEXT, "
      "created INTEGER)");
  leaf_page(db, 0, 100, {schema.cell(1)});

  // The table's root (page 2) is an interior page over the leaves, through
  // a level of interior pages when they are more than one page can point to.
  constexpr std::size_t kFanOut = 400;
  const std::size_t below_root = pages - 2;
  // An interior page holds one cell at least: two children.
  const std::size_t middle =
      below_root <= kFanOut ? 0 : std::max<std::size_t>(2, (below_root + kFanOut) / (kFanOut + 1));
  const std::size_t first_leaf = 3 + middle;  // page numbers count from 1

  std::vector<std::pair<std::uint32_t, std::uint64_t>> leaves;  // page, its last rowid
  std::uint64_t rowid = 1;
  std::int64_t created = 1700000000 + static_cast<std::int64_t>(rng.below(30000000));
  for (std::size_t page = first_leaf; page <= pages; ++page) {
    const double fill = min_fill + (max_fill - min_fill) * rng.unit();
    const auto budget = static_cast<std::size_t>(fill * static_cast<double>(kPageSize - 8));
    std::vector<Bytes> cells;
    std::size_t used = 0;
    for (;;) {
      Record record;
      record.null();  // the rowid alias
      record.text(words(rng, rng.between(1, 3)));
      record.integer(static_cast<std::int64_t>(rng.below(100000)) - 500);
      record.real(static_cast<double>(rng.below(1000000)) / 100.0);
      record.text(rng.below(3) == 0 ? std::string() : words(rng, rng.between(2, 14)));
      created += static_cast<std::int64_t>(rng.below(4000));
      record.integer(created);
      Bytes cell = record.cell(rowid);
      if (!cells.empty() && used + cell.size() + 2 > budget) break;  // a leaf holds one record at least
      used += cell.size() + 2;
      cells.push_back(std::move(cell));
      ++rowid;
    }
    leaf_page(db, (page - 1) * kPageSize, 0, cells);
    leaves.emplace_back(static_cast<std::uint32_t>(page), rowid - 1);
  }
  if (middle == 0) {
    interior_page(db, kPageSize, leaves);
  } else {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> children;
    const std::size_t per = (leaves.size() + middle - 1) / middle;
    for (std::size_t i = 0; i < middle; ++i) {
      const auto from = leaves.begin() + static_cast<std::ptrdiff_t>(std::min(leaves.size(), i * per));
      const auto to = leaves.begin() + static_cast<std::ptrdiff_t>(std::min(leaves.size(), (i + 1) * per));
      const auto page = static_cast<std::uint32_t>(3 + i);
      interior_page(db, (page - 1) * kPageSize, {from, to});
      children.emplace_back(page, (to - 1)->second);
    }
    interior_page(db, kPageSize, children);
  }
  return db;
}

Bytes sqlite_store(std::uint64_t seed, std::size_t size, const SqliteShape& shape) {
  Rng rng(seed);
  const std::size_t u = shape.page_size;
  const std::size_t wanted = std::max<std::size_t>(size / u, 4);
  // The payload a table leaf keeps on its page; the rest goes to overflow pages.
  const std::size_t max_local = u - 35;
  const std::size_t min_local = (u - 12) * 32 / 255 - 23;
  Bytes db(u, 0);
  write_sqlite_header(db, static_cast<std::uint32_t>(u), rng);

  const auto new_page = [&db, u] {
    db.resize(db.size() + u, 0);
    return static_cast<std::uint32_t>(db.size() / u);  // its number, counting from 1
  };
  std::vector<std::pair<std::uint32_t, std::uint64_t>> level;  // page, its last rowid
  std::uint64_t rowid = 1;
  while (db.size() / u < wanted) {
    const std::uint32_t leaf = new_page();
    const double fill = shape.min_fill + (shape.max_fill - shape.min_fill) * rng.unit();
    const auto budget = static_cast<std::size_t>(fill * static_cast<double>(u - 8));
    std::vector<Bytes> cells;
    std::size_t used = 0;
    for (;;) {
      Record record;
      record.null();
      record.text(words(rng, rng.between(2, 8)));
      record.integer(1700000000 + static_cast<std::int64_t>(rng.below(30000000)));
      const std::size_t blob = shape.max_blob == 0 ? 0 : rng.between(shape.min_blob, shape.max_blob);
      Bytes data(blob);
      for (std::uint8_t& b : data) b = rng.byte();  // compressed mail: no zeros to speak of
      record.blob(data);
      const Bytes payload = record.payload();
      std::size_t local = payload.size();
      if (local > max_local) {
        local = min_local + (payload.size() - min_local) % (u - 4);
        if (local > max_local) local = min_local;
      }
      Bytes cell;
      put_varint(cell, payload.size());
      put_varint(cell, rowid);
      cell.insert(cell.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(local));
      if (local < payload.size()) cell.resize(cell.size() + 4, 0);  // the first overflow page, set below
      if (!cells.empty() && used + cell.size() + 2 > budget) break;
      // The rest of the payload, page after page, each naming the next.
      std::uint32_t previous = 0;
      std::size_t previous_at = 0;
      for (std::size_t at = local; at < payload.size(); at += u - 4) {
        const std::uint32_t page = new_page();
        const std::size_t start = (page - 1) * std::size_t{u};
        const std::size_t n = std::min(u - 4, payload.size() - at);
        std::memcpy(db.data() + start + 4, payload.data() + at, n);
        if (previous == 0)
          set_be32(cell, cell.size() - 4, page);
        else
          set_be32(db, previous_at, page);
        previous = page;
        previous_at = start;
      }
      used += cell.size() + 2;
      cells.push_back(std::move(cell));
      ++rowid;
    }
    leaf_page(db, (leaf - 1) * std::size_t{u}, 0, cells, u);
    level.emplace_back(leaf, rowid - 1);
  }
  // Interior levels over the leaves, up to one root.
  const std::size_t fan_out = std::max<std::size_t>(2, (u - 12) / 16);
  while (level.size() > 1) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> above;
    for (std::size_t i = 0; i < level.size(); i += fan_out) {
      const std::vector<std::pair<std::uint32_t, std::uint64_t>> children(
          level.begin() + static_cast<std::ptrdiff_t>(i),
          level.begin() + static_cast<std::ptrdiff_t>(std::min(level.size(), i + fan_out)));
      if (children.size() == 1) {
        above.push_back(children.front());
        continue;
      }
      const std::uint32_t page = new_page();
      interior_page(db, (page - 1) * std::size_t{u}, children, u);
      above.emplace_back(page, children.back().second);
    }
    level = std::move(above);
  }
  Record schema;
  schema.text("table");
  schema.text("messages");
  schema.text("messages");
  schema.integer(level.front().first);
  schema.text("CREATE TABLE messages(id INTEGER PRIMARY KEY, subject TEXT, received INTEGER, body BLOB)");
  leaf_page(db, 0, 100, {schema.cell(1)}, u);
  set_be32(db, 28, static_cast<std::uint32_t>(db.size() / u));
  return db;
}

// --- Pictures, documents, compressed text -----------------------------------

namespace {

void png_chunk(Bytes& png, std::string_view type, dadadev::ByteView data) {
  put_be32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = png.size();
  put_text(png, type);
  put_bytes(png, data);
  put_be32(png, crc_of(dadadev::ByteView(png.data() + type_at, png.size() - type_at)));
}

}  // namespace

Bytes png_image(std::uint64_t seed, std::uint32_t width, std::uint32_t height) {
  Rng rng(seed);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  for (const std::uint8_t b : {8, 2, 0, 0, 0}) put8(ihdr, b);  // 8-bit RGB
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "tEXt", view(std::string_view("Software\0dadadev tests", 22)));

  // A noisy gradient with a few rectangles, each row filtered None or Sub.
  struct Box {
    std::uint32_t x0, y0, x1, y1;
    std::uint8_t r, g, b;
  };
  std::vector<Box> boxes;
  for (int i = 0; i < 4; ++i) {
    const auto x0 = static_cast<std::uint32_t>(rng.below(width)), y0 = static_cast<std::uint32_t>(rng.below(height));
    boxes.push_back({x0, y0, x0 + static_cast<std::uint32_t>(rng.below(width / 2 + 1)),
                     y0 + static_cast<std::uint32_t>(rng.below(height / 2 + 1)), rng.byte(), rng.byte(), rng.byte()});
  }
  const std::size_t stride = std::size_t{width} * 3;
  Bytes raw;
  raw.reserve((stride + 1) * height);
  Bytes row(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t r = x * 255 / std::max(width, 1u), g = y * 255 / std::max(height, 1u), b = (x + y) & 0xFF;
      for (const Box& box : boxes)
        if (x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1) {
          r = box.r;
          g = box.g;
          b = box.b;
        }
      row[3 * x] = static_cast<std::uint8_t>(r + rng.below(24));
      row[3 * x + 1] = static_cast<std::uint8_t>(g + rng.below(24));
      row[3 * x + 2] = static_cast<std::uint8_t>(b + rng.below(24));
    }
    const bool sub = rng.below(2) != 0;
    put8(raw, sub ? 1 : 0);
    for (std::size_t i = 0; i < stride; ++i)
      put8(raw, sub && i >= 3 ? static_cast<std::uint8_t>(row[i] - row[i - 3]) : row[i]);
  }
  const Bytes compressed = deflate_bytes(raw, 15);
  for (std::size_t at = 0; at < compressed.size(); at += 8192)
    png_chunk(png, "IDAT",
              dadadev::ByteView(compressed.data() + at, std::min<std::size_t>(8192, compressed.size() - at)));
  png_chunk(png, "IEND", {});
  return png;
}

Bytes zip_document(std::uint64_t seed, std::size_t text_size) {
  Rng rng(seed);
  struct Member {
    std::string name;
    Bytes data;
    bool deflated;
  };
  std::vector<Member> members;
  const auto text_member = [&members](std::string name, std::string_view text) {
    members.push_back({std::move(name), Bytes(text.begin(), text.end()), true});
  };
  text_member("[Content_Types].xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Types xmlns=\"http://schemas."
              "openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/"
              "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" ContentType=\"application/"
              "xml\"/><Default Extension=\"png\" ContentType=\"image/png\"/><Override PartName=\"/word/document.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
              "</Types>");
  text_member("_rels/.rels",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Relationships xmlns=\"http://"
              "schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
              "schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/"
              "document.xml\"/></Relationships>");
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document xmlns:w=\"http://schemas."
      "openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  while (body.size() < text_size) {
    body += "<w:p><w:pPr><w:pStyle w:val=\"";
    body += rng.below(5) == 0 ? "Heading1" : "Normal";
    body += "\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
    body += words(rng, rng.between(4, 40));
    body += "</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  text_member("word/document.xml", body);
  std::string styles = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles>";
  for (int i = 0; i < 40; ++i)
    styles += "<w:style w:type=\"paragraph\" w:styleId=\"S" + std::to_string(i) + "\"><w:name w:val=\"" +
              words(rng, 2) + "\"/></w:style>";
  styles += "</w:styles>";
  text_member("word/styles.xml", styles);
  const std::uint64_t picture_seed = rng.next();
  const auto picture_width = static_cast<std::uint32_t>(rng.between(16, 96));
  const auto picture_height = static_cast<std::uint32_t>(rng.between(16, 64));
  members.push_back({"word/media/image1.png", png_image(picture_seed, picture_width, picture_height), false});
  const std::string title = words(rng, 3);
  const std::string creator = words(rng, 2);
  text_member("docProps/core.xml", "<?xml version=\"1.0\"?><cp:coreProperties><dc:title>" + title +
                                       "</dc:title><dc:creator>" + creator + "</dc:creator></cp:coreProperties>");

  const auto time = static_cast<std::uint32_t>(rng.below(0xBF7D));
  const auto date = static_cast<std::uint32_t>(0x5800 + rng.below(0x600));
  Bytes zip, central;
  for (const Member& member : members) {
    const std::uint32_t crc = crc_of(member.data);
    const Bytes stored = member.deflated ? deflate_bytes(member.data, -15) : member.data;
    const auto offset = static_cast<std::uint32_t>(zip.size());
    put_le32(zip, 0x04034B50);
    put_le16(zip, 20);
    put_le16(zip, 0);
    put_le16(zip, member.deflated ? 8 : 0);
    put_le16(zip, time);
    put_le16(zip, date);
    put_le32(zip, crc);
    put_le32(zip, static_cast<std::uint32_t>(stored.size()));
    put_le32(zip, static_cast<std::uint32_t>(member.data.size()));
    put_le16(zip, static_cast<std::uint32_t>(member.name.size()));
    put_le16(zip, 0);
    put_text(zip, member.name);
    put_bytes(zip, stored);

    put_le32(central, 0x02014B50);
    put_le16(central, 20);
    put_le16(central, 20);
    put_le16(central, 0);
    put_le16(central, member.deflated ? 8 : 0);
    put_le16(central, time);
    put_le16(central, date);
    put_le32(central, crc);
    put_le32(central, static_cast<std::uint32_t>(stored.size()));
    put_le32(central, static_cast<std::uint32_t>(member.data.size()));
    put_le16(central, static_cast<std::uint32_t>(member.name.size()));
    put_le16(central, 0);
    put_le16(central, 0);
    put_le16(central, 0);
    put_le16(central, 0);
    put_le32(central, 0);
    put_le32(central, offset);
    put_text(central, member.name);
  }
  const auto directory = static_cast<std::uint32_t>(zip.size());
  put_bytes(zip, central);
  put_le32(zip, 0x06054B50);
  put_le16(zip, 0);
  put_le16(zip, 0);
  put_le16(zip, static_cast<std::uint32_t>(members.size()));
  put_le16(zip, static_cast<std::uint32_t>(members.size()));
  put_le32(zip, static_cast<std::uint32_t>(central.size()));
  put_le32(zip, directory);
  put_le16(zip, 0);
  return zip;
}

Bytes gzip_text(std::uint64_t seed, std::size_t text_size) {
  const Bytes text = log_text(seed, text_size);
  char name[] = "service.log";
  gz_header header{};
  header.time = static_cast<uLong>(1700000000 + seed % 10000000);
  header.os = 3;
  header.name = reinterpret_cast<Bytef*>(name);
  return deflate_bytes(text, 31, &header);
}

// --- Text and media -----------------------------------------------------------

namespace {

void append_number(std::string& text, std::uint64_t value, std::size_t width = 0) {
  const std::string digits = std::to_string(value);
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text += digits;
}

}  // namespace

Bytes log_text(std::uint64_t seed, std::size_t size) {
  static constexpr std::string_view kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN ", "ERROR"};
  static constexpr char kHex[] = "0123456789abcdef";
  Rng rng(seed);
  std::string text;
  text.reserve(size + 200);
  std::uint64_t seconds = 3600 * rng.below(24);
  while (text.size() < size) {
    seconds += rng.below(3);
    text += "2024-03-";
    append_number(text, 1 + seconds / 86400 % 28, 2);
    text += ' ';
    append_number(text, seconds / 3600 % 24, 2);
    text += ':';
    append_number(text, seconds / 60 % 60, 2);
    text += ':';
    append_number(text, seconds % 60, 2);
    text += '.';
    append_number(text, rng.below(1000), 3);
    text += ' ';
    text += kLevels[rng.below(std::size(kLevels))];
    text += " [worker-";
    append_number(text, rng.below(16));
    text += "] ";
    text += words(rng, rng.between(1, 4));
    text += " id=";
    const std::uint64_t id = rng.next();
    for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(id >> shift) & 15];
    text += " from 10.0.";
    append_number(text, rng.below(256));
    text += '.';
    append_number(text, rng.below(256));
    text += " took ";
    append_number(text, rng.below(2000));
    text += rng.below(10) == 0 ? " ms status=500\n" : " ms status=200\n";
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes csv_numbers(std::uint64_t seed, std::size_t size) {
  Rng rng(seed);
  std::string text = "timestamp,sensor,value,minimum,maximum,status\r\n";
  std::uint64_t time = 1709251200 + rng.below(1000000);
  while (text.size() < size) {
    time += 1 + rng.below(60);
    char line[128];
    const double value = static_cast<double>(rng.below(200000)) / 1000.0 - 40.0;
    const auto sensor = static_cast<unsigned>(rng.below(64));
    const double low = value - static_cast<double>(rng.below(5000)) / 1000.0;
    const double high = value + static_cast<double>(rng.below(5000)) / 1000.0;
    const unsigned flag = rng.below(4) == 0 ? 1u : 0u;
    std::snprintf(line, sizeof line, ",%u,%.3f,%.3f,%.3f,%u\r\n", sensor, value, low, high, flag);
    text += std::to_string(time);
    text += line;
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

Bytes jpeg_like(std::uint64_t seed, std::size_t size) {
  static constexpr std::uint8_t kHead[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F', 0x00,
                                           0x01, 0x01, 0x00, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00, 0xFF, 0xDB,
                                           0x00, 0x43, 0x00};
  Bytes out(std::begin(kHead), std::end(kHead));
  Rng rng(seed);
  for (int i = 0; i < 64; ++i) put8(out, static_cast<std::uint32_t>(2 + rng.below(40)));  // quantisation table
  const Bytes body = krelgen::random_bytes(seed * 31 + 7, size > out.size() + 2 ? size - out.size() - 2 : 0);
  put_bytes(out, body);
  put8(out, 0xFF);
  put8(out, 0xD9);
  out.resize(size);
  return out;
}

Bytes disk_image(std::uint64_t seed, std::size_t size, std::uint8_t fill) {
  if (size % 512 != 0 || size < 64 * 1024) throw std::invalid_argument("disk_image: size");
  Rng rng(seed);
  constexpr std::size_t kSector = 512, kCluster = 4 * kSector;
  const std::size_t volume = size - kSector;  // the footer's sector aside
  Bytes disk(size, fill);

  // Boot sector, two FATs and the root folder: formatting writes zeros there.
  const std::size_t fat_sectors = std::max<std::size_t>(1, volume / kCluster * 2 / kSector + 1);
  const std::size_t system = kSector * (1 + 2 * fat_sectors) + 32 * 512;
  std::fill(disk.begin(), disk.begin() + static_cast<std::ptrdiff_t>(system), std::uint8_t{0});
  static constexpr std::uint8_t kJump[] = {0xEB, 0x3C, 0x90};
  std::memcpy(disk.data(), kJump, 3);
  std::memcpy(disk.data() + 3, "MSDOS5.0", 8);
  set_le16(disk, 11, kSector);
  disk[13] = 4;
  set_le16(disk, 14, 1);
  disk[16] = 2;
  set_le16(disk, 17, 512);
  set_le16(disk, 19, static_cast<std::uint32_t>(std::min<std::size_t>(volume / kSector, 0xFFFF)));
  disk[21] = 0xF8;
  set_le16(disk, 22, static_cast<std::uint32_t>(fat_sectors));
  set_le32(disk, 32, static_cast<std::uint32_t>(volume / kSector));
  disk[38] = 0x29;
  set_le32(disk, 39, static_cast<std::uint32_t>(rng.next()));
  std::memcpy(disk.data() + 43, "NO NAME    FAT16   ", 19);
  const Bytes boot = code_bytes(seed ^ 0xB007, 448);
  std::memcpy(disk.data() + 62, boot.data(), boot.size());
  disk[510] = 0x55;
  disk[511] = 0xAA;

  // Files over the data area, each a run of clusters, with free runs between.
  std::size_t at = (system + kCluster - 1) / kCluster * kCluster;
  std::size_t cluster = 2, entry = 0;
  const std::size_t root = kSector * (1 + 2 * fat_sectors);
  while (at + kCluster <= volume) {
    const std::size_t clusters = std::min(rng.between(2, 48), (volume - at) / kCluster);
    const std::size_t length = clusters * kCluster - rng.below(kCluster);
    Bytes content;
    switch (rng.below(3)) {
      case 0: content = krelgen::text_bytes(rng.next(), length); break;
      case 1: content = krelgen::random_bytes(rng.next(), length); break;
      default: content = code_bytes(rng.next(), length); break;
    }
    std::memcpy(disk.data() + at, content.data(), content.size());
    std::fill(disk.begin() + static_cast<std::ptrdiff_t>(at + length),
              disk.begin() + static_cast<std::ptrdiff_t>(at + clusters * kCluster), std::uint8_t{0});
    for (std::size_t c = 0; c < clusters; ++c) {
      const std::size_t fat_at = kSector + 2 * (cluster + c);
      if (fat_at + 2 <= kSector * (1 + fat_sectors))
        set_le16(disk, fat_at, c + 1 == clusters ? 0xFFFF : static_cast<std::uint32_t>(cluster + c + 1));
    }
    if (entry < 512) {
      const std::size_t e = root + 32 * entry++;
      std::string name = std::to_string(10000 + entry);
      name = "FILE" + name.substr(1) + "DAT";
      std::memcpy(disk.data() + e, name.data(), 11);
      disk[e + 11] = 0x20;
      set_le16(disk, e + 26, static_cast<std::uint32_t>(cluster));
      set_le32(disk, e + 28, static_cast<std::uint32_t>(length));
    }
    cluster += clusters;
    at += clusters * kCluster;
    at += rng.between(1, 32) * kCluster;  // free clusters keep the fill
  }

  // The fixed disk's footer.
  Bytes footer;
  put_text(footer, "conectix");
  put_be32(footer, 2);
  put_be32(footer, 0x00010000);
  put_be32(footer, 0xFFFFFFFF);
  put_be32(footer, 0xFFFFFFFF);
  put_be32(footer, static_cast<std::uint32_t>(rng.next()));
  put_text(footer, "win ");
  put_be32(footer, 0x000A0000);
  put_text(footer, "Wi2k");
  put_be32(footer, 0);
  put_be32(footer, static_cast<std::uint32_t>(volume));
  put_be32(footer, 0);
  put_be32(footer, static_cast<std::uint32_t>(volume));
  put_be32(footer, 0x04000211);
  put_be32(footer, 2);
  const std::size_t checksum_at = footer.size();
  put_be32(footer, 0);
  for (int i = 0; i < 16; ++i) put8(footer, rng.byte());
  footer.resize(kSector, 0);
  std::uint32_t sum = 0;
  for (const std::uint8_t b : footer) sum += b;
  set_be32(footer, checksum_at, ~sum);
  std::memcpy(disk.data() + volume, footer.data(), kSector);
  return disk;
}

// ---------------------------------------------------------------------------
// ESE databases and compound files

namespace {

std::uint32_t get_le32(const Bytes& b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// The newer ESE checksum of a block, worked out bit by bit: its code is
// linear, and a single set bit at index B (byte * 8 + bit) has the code
// that names it for correction, B below and its complement above, as many
// bits as index the block's bits.
std::uint64_t ese_block_sum(const std::uint8_t* block, std::size_t size, std::uint32_t pgno, bool first_block) {
  const std::uint32_t bits_mask = static_cast<std::uint32_t>(size * 8 - 1);
  std::uint32_t ecc = 0, words = 0;
  for (std::size_t j = first_block ? 8 : 0; j < size; ++j) {
    if (block[j] == 0) continue;
    words ^= std::uint32_t{block[j]} << (8 * (j % 4));
    for (std::uint32_t t = 0; t < 8; ++t)
      if ((block[j] >> t) & 1) {
        const auto index = static_cast<std::uint32_t>(8 * j + t);
        ecc ^= index | ((~index & bits_mask) << 16);
      }
  }
  return (std::uint64_t{ecc} << 32) | (words ^ pgno);
}

void set_le64(Bytes& out, std::size_t at, std::uint64_t v) {
  set_le32(out, at, static_cast<std::uint32_t>(v));
  set_le32(out, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

Bytes ese_database(std::uint64_t seed, std::size_t size, const EseShape& shape) {
  Rng rng(seed);
  const std::size_t ps = shape.page_size;
  const std::size_t pages = size / ps;
  Bytes db(pages * ps, 0);
  // The header and its copy.
  Bytes header(ps, 0);
  set_le32(header, 4, 0x89ABCDEF);
  set_le32(header, 8, 0x620);
  set_le32(header, 12, 0);  // a database
  set_le64(header, 16, 5000 + rng.below(100000));
  for (std::size_t i = 24; i < 52; ++i) header[i] = rng.byte();
  set_le32(header, 52, 3);  // clean shutdown
  set_le32(header, 232, shape.revision);
  set_le32(header, 236, static_cast<std::uint32_t>(ps));
  std::uint32_t sum = 0x89ABCDEF;
  for (std::size_t at = 4; at < ps; at += 4) sum ^= get_le32(header, at);
  set_le32(header, 0, sum);
  for (std::size_t copy = 0; copy < std::min<std::size_t>(2, pages); ++copy)
    std::memcpy(db.data() + copy * ps, header.data(), ps);

  const bool large = ps > 8192;
  const std::size_t header_size = large ? 80 : 40;
  std::uint64_t dbtime = 1000;
  for (std::size_t index = 2; index + shape.blank_pages < pages; ++index) {
    Bytes page(ps, 0);
    const auto pgno = static_cast<std::uint32_t>(index - 1);
    dbtime += 1 + rng.below(50);
    set_le64(page, 8, dbtime);
    set_le32(page, 16, rng.below(4) == 0 ? 0 : pgno - 1);
    set_le32(page, 20, rng.below(4) == 0 ? 0 : pgno + 1);
    set_le32(page, 24, static_cast<std::uint32_t>(2 + rng.below(40)));
    // Records from the header on, their tags (offset, size) at the end.
    const double fill = shape.min_fill + (shape.max_fill - shape.min_fill) * rng.unit();
    const std::size_t budget = static_cast<std::size_t>(fill * static_cast<double>(ps - header_size));
    std::size_t used = 0, tags = 0;
    while (true) {
      const std::size_t length = 8 + rng.below(200);
      if (used + length + 4 * (tags + 1) > budget) break;
      std::uint8_t* record = page.data() + header_size + used;
      record[0] = static_cast<std::uint8_t>(length - 4);
      record[1] = 0;
      for (std::size_t i = 2; i < length; ++i) record[i] = rng.below(3) == 0 ? 0 : rng.byte();
      const std::size_t tag_at = ps - 4 * (tags + 1);
      set_le16(page, tag_at, static_cast<std::uint32_t>(used));
      set_le16(page, tag_at + 2, static_cast<std::uint32_t>(length));
      used += length;
      ++tags;
    }
    const std::size_t free_bytes = ps - header_size - used - 4 * tags;
    set_le16(page, 28, static_cast<std::uint32_t>(free_bytes));
    set_le16(page, 32, static_cast<std::uint32_t>(used));
    set_le16(page, 34, static_cast<std::uint32_t>(tags));
    std::uint32_t flags = rng.below(8) == 0 ? 0x4 : 0x2;  // a parent or a leaf
    if (shape.new_checksums) flags |= 0x2000;
    set_le32(page, 36, flags);
    for (std::size_t at = header_size + used; at < ps - 4 * tags; ++at) {
      if (shape.residue > 0 && rng.unit() < shape.residue) page[at] = rng.byte();
      if (shape.mark != 0 && at % 512 == shape.mark_at) page[at] = shape.mark;
    }
    if (!shape.new_checksums) {
      set_le32(page, 4, pgno);
      std::uint32_t xor_sum = 0x89ABCDEF;
      for (std::size_t at = 4; at < ps; at += 4) xor_sum ^= get_le32(page, at);
      set_le32(page, 0, xor_sum);
    } else if (!large) {
      set_le64(page, 0, ese_block_sum(page.data(), ps, pgno, true));
    } else {
      set_le64(page, 64, pgno);
      const std::size_t block = ps / 4;
      for (std::size_t k = 1; k < 4; ++k)
        set_le64(page, 40 + 8 * (k - 1), ese_block_sum(page.data() + k * block, block, pgno, false));
      set_le64(page, 0, ese_block_sum(page.data(), block, pgno, true));
    }
    std::memcpy(db.data() + index * ps, page.data(), ps);
  }
  return db;
}

Bytes compound_file(std::uint64_t seed, std::size_t size, const CompoundShape& shape) {
  constexpr std::uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFat = 0xFFFFFFFD, kDifat = 0xFFFFFFFC;
  Rng rng(seed);
  const std::size_t ss = shape.sector_size;
  const std::size_t per = ss / 4;
  const std::size_t sectors = size / ss - 1;
  const std::size_t fat_count = (sectors + per - 1) / per;
  // FAT sectors past the header's 109 listed in DIFAT sectors, from sector 2 on.
  const std::size_t difat_count =
      fat_count > 109 ? (fat_count - 109 + per - 2) / (per - 1) : (shape.difat_sector ? 1 : 0);
  if (2 + difat_count >= per) throw std::invalid_argument("compound_file: too many DIFAT sectors");
  Bytes file((sectors + 1) * ss, 0);
  std::vector<std::uint32_t> fat(fat_count * per, kFree);
  std::vector<bool> taken(sectors, false);
  for (std::size_t k = 0; k < fat_count; ++k) {
    fat[k * per] = kFat;
    taken[k * per] = true;
  }
  const std::size_t directory = 1;
  fat[directory] = kEnd;
  taken[directory] = true;
  const std::size_t second = shape.second_directory;
  if (second != 0) {
    if (second >= sectors || taken[second]) throw std::invalid_argument("compound_file: no room for the directory");
    fat[directory] = static_cast<std::uint32_t>(second);
    fat[second] = kEnd;
    taken[second] = true;
  }
  const std::size_t difat = difat_count > 0 ? 2 : kEnd;
  for (std::size_t d = 0; d < difat_count; ++d) {
    fat[2 + d] = kDifat;
    taken[2 + d] = true;
  }
  // Streams: runs of free sectors chained in order, now and then jumping
  // ahead, a few sectors left free between them.
  std::vector<std::pair<std::size_t, std::size_t>> streams;  // first sector, length
  std::size_t at = 2 + difat_count + 1;
  while (at < sectors) {
    if (taken[at] || rng.below(16) == 0) {
      ++at;
      continue;
    }
    const std::size_t first = at;
    std::size_t last = at, length = 1;
    taken[at] = true;
    const std::size_t wanted = 1 + rng.below(200);
    while (length < wanted) {
      std::size_t next = last + 1 + (rng.below(10) == 0 ? rng.below(6) : 0);
      while (next < sectors && taken[next]) ++next;
      if (next >= sectors) break;
      fat[last] = static_cast<std::uint32_t>(next);
      taken[next] = true;
      last = next;
      ++length;
    }
    fat[last] = kEnd;
    streams.emplace_back(first, length);
    at = last + 1;
  }
  // The streams' bytes: records here and there among zeros.
  for (std::size_t s = 0; s < sectors; ++s) {
    if (fat[s] == kFat || fat[s] == kDifat || s == directory || s == second || fat[s] == kFree) continue;
    std::uint8_t* data = file.data() + (s + 1) * ss;
    for (std::size_t i = 0; i < ss; ++i) {
      if (rng.below(64) == 0) {
        const std::size_t run = std::min(ss - i, 4 + rng.below(40));
        for (std::size_t r = 0; r < run; ++r) data[i + r] = rng.byte();
        i += run;
      }
    }
    if (shape.mark != 0)
      for (std::size_t i = 0; i < ss; ++i)
        if (i % 512 == shape.mark_at && data[i] == 0) data[i] = shape.mark;
  }
  // The directory: the root and one entry per stream, as far as a sector holds.
  std::uint8_t* dir = file.data() + (directory + 1) * ss;
  for (std::size_t e = 0; e < ss / 128; ++e) {
    std::uint8_t* entry = dir + 128 * e;
    std::string name = e == 0 ? "Root Entry" : "Stream" + std::to_string(e);
    const bool used = e == 0 || e - 1 < streams.size();
    if (!used) continue;
    for (std::size_t i = 0; i < name.size(); ++i) entry[2 * i] = static_cast<std::uint8_t>(name[i]);
    entry[64] = static_cast<std::uint8_t>(2 * (name.size() + 1));
    entry[66] = e == 0 ? 5 : 2;  // root storage, stream
    entry[67] = 1;               // black
    for (int i = 68; i < 80; ++i) entry[i] = 0xFF;  // no siblings, no child
    if (e == 0 && !streams.empty()) set_le32(file, (directory + 1) * ss + 76, 1);  // the first stream
    const std::uint32_t start = e == 0 ? kEnd : static_cast<std::uint32_t>(streams[e - 1].first);
    const std::uint64_t length = e == 0 ? 0 : streams[e - 1].second * ss;
    for (int i = 0; i < 4; ++i) entry[116 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    for (int i = 0; i < 8; ++i) entry[120 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  if (second != 0) {
    // Storages named in the directory's second sector, a few entries unused.
    std::uint8_t* more = file.data() + (second + 1) * ss;
    for (std::size_t e = 0; e + 2 < ss / 128; ++e) {
      std::uint8_t* entry = more + 128 * e;
      const std::string name = "Storage" + std::to_string(e);
      for (std::size_t i = 0; i < name.size(); ++i) entry[2 * i] = static_cast<std::uint8_t>(name[i]);
      entry[64] = static_cast<std::uint8_t>(2 * (name.size() + 1));
      entry[66] = 1;
      entry[67] = static_cast<std::uint8_t>(e % 2);
      for (int i = 68; i < 80; ++i) entry[i] = 0xFF;
    }
  }
  for (std::size_t d = 0; d < difat_count; ++d) {
    Bytes sector(ss, 0xFF);
    for (std::size_t e = 0; e + 1 < per; ++e) {
      const std::size_t k = 109 + d * (per - 1) + e;
      if (k < fat_count) set_le32(sector, 4 * e, static_cast<std::uint32_t>(k * per));
    }
    set_le32(sector, ss - 4, d + 1 < difat_count ? static_cast<std::uint32_t>(2 + d + 1) : kEnd);
    std::memcpy(file.data() + (2 + d + 1) * ss, sector.data(), ss);
  }
  // The allocation table's sectors.
  for (std::size_t k = 0; k < fat_count; ++k) {
    Bytes sector(ss);
    for (std::size_t e = 0; e < per; ++e) set_le32(sector, 4 * e, fat[k * per + e]);
    std::memcpy(file.data() + (k * per + 1) * ss, sector.data(), ss);
  }
  // The header.
  Bytes header(ss, 0);
  std::memcpy(header.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  set_le16(header, 0x18, 0x3E);
  set_le16(header, 0x1A, ss == 512 ? 3 : 4);
  set_le16(header, 0x1C, 0xFFFE);
  set_le16(header, 0x1E, ss == 512 ? 9 : 12);
  set_le16(header, 0x20, 6);
  set_le32(header, 0x2C, static_cast<std::uint32_t>(fat_count));
  set_le32(header, 0x30, static_cast<std::uint32_t>(directory));
  set_le32(header, 0x38, 4096);
  set_le32(header, 0x3C, kEnd);
  set_le32(header, 0x44, static_cast<std::uint32_t>(difat));
  set_le32(header, 0x48, static_cast<std::uint32_t>(difat_count));
  for (std::size_t k = 0; k < 109; ++k)
    set_le32(header, 0x4C + 4 * k, k < fat_count ? static_cast<std::uint32_t>(k * per) : kFree);
  std::memcpy(file.data(), header.data(), ss);
  return file;
}

}  // namespace plaintext
