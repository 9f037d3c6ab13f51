#include "page_checks.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "byte_fields.hpp"
#include "format_magic.hpp"

namespace dadadev::detail {

namespace {

bool odd_parity(std::uint32_t v) { return (std::popcount(v) & 1) != 0; }

// ESE: the page flag of the newer checksum, and the first revisions whose
// pages may carry it (whole pages up to 8 KiB) or carry it in blocks
// (pages of 16 and 32 KiB).
constexpr std::uint32_t kEseNewChecksum = 0x2000;
constexpr std::uint32_t kEseEccRevision = 0x0B;
constexpr std::uint32_t kEseLargePageRevision = 0x11;
constexpr std::uint32_t kEseSeed = 0x89ABCDEF;

// Compound files: the largest sector number and the markers above it.
using magic::kMaxSector;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kReservedMarker = 0xFFFFFFFB;
// A directory entry's size and its object types.
constexpr std::size_t kDirectoryEntry = 128;
constexpr std::uint8_t kUnused = 0, kStorage = 1, kStream = 2, kRoot = 5;

// An SQLite varint at `at`, up to nine bytes; false when it runs past `end`.
bool varint(ByteView b, std::size_t& at, std::size_t end, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= end) return false;
    const std::uint8_t byte = b[at++];
    if (i == 8) {
      value = (value << 8) | byte;
      return true;
    }
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

// The bytes of a payload of `size` kept on the page, as SQLite decides it.
std::uint64_t local_payload(std::uint64_t size, std::uint64_t usable, bool table_leaf) {
  const std::uint64_t max_local = table_leaf ? usable - 35 : (usable - 12) * 64 / 255 - 23;
  const std::uint64_t min_local = (usable - 12) * 32 / 255 - 23;
  if (size <= max_local) return size;
  const std::uint64_t k = min_local + (size - min_local) % (usable - 4);
  return k <= max_local ? k : min_local;
}

}  // namespace

PageReading read_sqlite_page(ByteView page, const PageLayout& layout, std::uint64_t number) {
  const std::size_t size = layout.page_size;
  const std::size_t have = std::min(page.size(), size);
  if (size < 512 || have < 12 || layout.reserved >= size / 2) return PageReading::other;
  if (layout.pointer_maps) {
    // Pointer-map pages: the second, then one every usable / 5 + 1 pages.
    // Unknown where they stand, any page may be one.
    const std::uint64_t every = (size - layout.reserved) / 5 + 1;
    if (number == 0 || (number >= 2 && (number - 2) % every == 0)) return PageReading::other;
  }
  const std::uint8_t type = page[0];
  const bool interior = type == 0x02 || type == 0x05;
  if (type != 0x02 && type != 0x05 && type != 0x0A && type != 0x0D) {
    // Overflow and free-list trunk pages open with a page number (the next
    // one, or zero at the chain's end).
    if (layout.pointer_maps) return PageReading::other;  // their pages open otherwise
    return layout.page_count == 0 || be32(page, 0) <= layout.page_count ? PageReading::other : PageReading::broken;
  }
  const std::size_t header = interior ? 12 : 8;
  const std::uint32_t first_free = be16(page, 1);
  const std::uint32_t cells = be16(page, 3);
  const std::uint32_t stored_start = be16(page, 5);
  const std::size_t content = stored_start == 0 ? 65536 : stored_start;
  const std::uint32_t fragmented = page[7];
  const std::size_t usable = size - layout.reserved;
  const std::size_t pointers_end = header + 2 * std::size_t{cells};
  if (pointers_end > content || content > usable || fragmented > 60) return PageReading::broken;
  if (interior && layout.page_count != 0) {
    const std::uint32_t right = be32(page, 8);
    if (right == 0 || right > layout.page_count) return PageReading::broken;
  }
  if (first_free != 0 && (first_free < content || first_free + 4 > usable)) return PageReading::broken;
  const bool whole = have == size;
  std::vector<bool> used(whole ? usable : 0, false);
  std::size_t covered = 0;
  const auto claim = [&](std::size_t from, std::size_t to) {
    if (!whole) return true;
    for (std::size_t at = from; at < to; ++at) {
      if (used[at]) return false;
      used[at] = true;
    }
    covered += to - from;
    return true;
  };
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::size_t at_pointer = header + 2 * std::size_t{i};
    if (at_pointer + 2 > have) break;  // beyond the bytes at hand
    const std::size_t cell = be16(page, at_pointer);
    if (cell < content || cell + 4 > usable) return PageReading::broken;
    if (!whole) continue;
    // The cell's length, by its type.
    std::size_t at = cell;
    std::uint64_t payload = 0, key = 0;
    bool has_payload = true;
    if (interior) at += 4;  // the left child's page number
    if (type == 0x05) {
      has_payload = false;
      if (!varint(page, at, usable, key)) return PageReading::broken;
    } else {
      if (!varint(page, at, usable, payload)) return PageReading::broken;
      if (type == 0x0D && !varint(page, at, usable, key)) return PageReading::broken;
    }
    if (interior && layout.page_count != 0) {
      const std::uint32_t child = be32(page, cell);
      if (child == 0 || child > layout.page_count) return PageReading::broken;
    }
    if (has_payload) {
      const std::uint64_t local = local_payload(payload, usable, type == 0x0D);
      at += static_cast<std::size_t>(std::min<std::uint64_t>(local, usable));
      if (local < payload) at += 4;  // the first overflow page
    }
    if (at > usable || !claim(cell, at)) return PageReading::broken;
  }
  // The free blocks: ascending, inside the page, not overlapping.
  std::size_t free_bytes = 0;
  for (std::size_t block = first_free, steps = 0; block != 0; ++steps) {
    if (steps > usable / 4 || block < content || block + 4 > usable) return PageReading::broken;
    if (block + 4 > have) break;
    const std::size_t next = be16(page, block);
    const std::size_t length = be16(page, block + 2);
    if (length < 4 || block + length > usable || (next != 0 && next < block + length)) return PageReading::broken;
    if (!claim(block, block + length)) return PageReading::broken;
    free_bytes += length;
    block = next;
  }
  // Every byte of the cell area is a cell's, a free block's or a fragment.
  if (whole && covered + fragmented != usable - content) return PageReading::broken;
  (void)free_bytes;
  return PageReading::btree;
}

std::uint64_t ese_block_checksum(ByteView block, std::uint32_t pgno, bool first_block) {
  // Rows of four words: the rows' parities, each spread by the row's index
  // and its complement, and the parities of the columns folded down to the
  // bit's place within its row.
  std::uint32_t code = 0;
  std::uint32_t columns[4] = {0, 0, 0, 0};
  std::uint32_t index = 0xFF800000;  // row 0: index 0 below, its complement above
  for (std::size_t row = 0; row + 16 <= block.size(); row += 16) {
    std::uint32_t words[4];
    for (std::size_t k = 0; k < 4; ++k) {
      words[k] = first_block && row == 0 && k < 2 ? 0 : le32(block, row + 4 * k);
      columns[k] ^= words[k];
    }
    if (odd_parity(words[0] ^ words[1] ^ words[2] ^ words[3])) code ^= index;
    index += 0xFF800080;
  }
  if (odd_parity(columns[0] ^ columns[1])) code |= 0x00400000;
  if (odd_parity(columns[2] ^ columns[3])) code |= 0x00000040;
  const std::uint32_t half0 = columns[0] ^ columns[2], half1 = columns[1] ^ columns[3];
  if (odd_parity(half0)) code |= 0x00200000;
  if (odd_parity(half1)) code |= 0x00000020;
  const std::uint32_t folded = half0 ^ half1;  // the XOR of every word
  std::uint32_t bits = 0, bit_index = 0xFFFF0000;
  for (int bit = 0; bit < 32; ++bit) {
    if ((folded >> bit) & 1) bits ^= bit_index;
    bit_index += 0xFFFF0001;
  }
  // The row index takes as many bits as the block has rows.
  const auto size_mask = static_cast<std::uint32_t>((std::uint64_t{block.size()} << 19) - 1);
  const std::uint32_t ecc = (code & 0xFFE0FFE0 & size_mask) | (bits & 0x001F001F);
  return (std::uint64_t{ecc} << 32) | (folded ^ pgno);
}

PageReading read_ese_page(ByteView page, const PageLayout& layout, std::uint64_t number) {
  const std::size_t size = layout.page_size;
  if (!layout.checksummed || size < 2048 || size > 32768 || page.size() < size || number < 3 ||
      number - 2 > UINT32_MAX)
    return PageReading::other;
  page = page.first(size);
  if (std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; })) return PageReading::other;
  const auto pgno = static_cast<std::uint32_t>(number - 2);
  if ((le32(page, 36) & kEseNewChecksum) == 0) {
    // Pages of 16 and 32 KiB came with the newer checksum.
    if (size > 8192) return PageReading::other;
    std::uint32_t sum = kEseSeed;
    for (std::size_t at = 4; at < size; at += 4) sum ^= le32(page, at);
    return sum == le32(page, 0) && le32(page, 4) == pgno ? PageReading::sound : PageReading::broken;
  }
  if (layout.revision < kEseEccRevision) return PageReading::other;
  if (size <= 8192)
    return ese_block_checksum(page, pgno, true) == le64(page, 0) ? PageReading::sound : PageReading::broken;
  if (layout.revision < kEseLargePageRevision) return PageReading::other;
  // Four blocks, the first one's checksum in front, the others' after the
  // page header.
  const std::size_t block = size / 4;
  if (ese_block_checksum(page.first(block), pgno, true) != le64(page, 0)) return PageReading::broken;
  for (std::size_t k = 1; k < 4; ++k)
    if (ese_block_checksum(page.subspan(k * block, block), pgno, false) != le64(page, 40 + 8 * (k - 1)))
      return PageReading::broken;
  return PageReading::sound;
}

PageReading read_fat_sector(ByteView sector, const PageLayout& layout, std::uint64_t number) {
  const std::size_t size = layout.page_size;
  if (size < 512 || sector.size() < size || number < 2 || layout.sectors == 0) return PageReading::other;
  const std::uint64_t own = number - 2;
  const auto listed = std::find(layout.fat_sectors.begin(), layout.fat_sectors.end(), own);
  if (listed == layout.fat_sectors.end()) return PageReading::other;
  const std::size_t per_sector = size / 4;
  const std::uint64_t first = static_cast<std::uint64_t>(listed - layout.fat_sectors.begin()) * per_sector;
  // The table's own sectors, sorted, to look each entry up in.
  std::vector<std::uint32_t> table = layout.fat_sectors;
  std::sort(table.begin(), table.end());
  std::vector<std::uint32_t> next;
  next.reserve(per_sector);
  for (std::size_t k = 0; k < per_sector; ++k) {
    const std::uint32_t entry = le32(sector, 4 * k);
    const std::uint64_t of = first + k;  // the sector this entry describes
    if (of <= UINT32_MAX && std::binary_search(table.begin(), table.end(), static_cast<std::uint32_t>(of))) {
      if (entry != kFatSector) return PageReading::broken;
      continue;
    }
    if (of == layout.first_difat && layout.difat_count > 0) {
      if (entry != kDifatSector) return PageReading::broken;
      continue;
    }
    if (entry == kReservedMarker) return PageReading::broken;
    if (entry > kMaxSector) continue;  // free, end of a chain, or a table's sector
    if (entry >= layout.sectors || entry == of) return PageReading::broken;
    next.push_back(entry);
  }
  std::sort(next.begin(), next.end());
  if (std::adjacent_find(next.begin(), next.end()) != next.end()) return PageReading::broken;
  return PageReading::sound;
}

PageReading read_directory_sector(ByteView sector, const PageLayout& layout, std::uint64_t number) {
  const std::size_t size = layout.page_size;
  if (size < 512 || sector.size() < size || number < 2) return PageReading::other;
  const std::uint64_t own = number - 2;
  const auto known = std::find(layout.directory_sectors.begin(), layout.directory_sectors.end(), own);
  if (known == layout.directory_sectors.end()) return PageReading::other;
  for (std::size_t entry = 0; entry < size; entry += kDirectoryEntry) {
    const std::uint32_t name_length = le16(sector, entry + 64);
    const std::uint8_t type = sector[entry + 66];
    const std::uint8_t colour = sector[entry + 67];
    if (name_length % 2 != 0 || name_length > 64 || colour > 1) return PageReading::broken;
    if (type != kUnused && type != kStorage && type != kStream && type != kRoot) return PageReading::broken;
    if (type == kRoot && (known != layout.directory_sectors.begin() || entry != 0)) return PageReading::broken;
    if (type != kUnused &&
        (name_length < 2 || sector[entry + name_length - 2] != 0 || sector[entry + name_length - 1] != 0))
      return PageReading::broken;
  }
  return PageReading::sound;
}

PagesVerdict check_pages(std::span<const PageSample> pages, const Cycle& cycle) {
  using Format = PageLayout::Format;
  PagesVerdict verdict;
  Bytes plain;
  for (const PageSample& sample : pages) {
    const Format format = sample.layout.format;
    if (format != Format::sqlite && format != Format::ese && format != Format::ole) continue;
    plain.resize(sample.cipher.size());
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = sample.cipher[i] ^ cycle[i % cycle.size()];
    // A compound file's sector is a directory sector or one of the
    // allocation table (or neither, for all that is known).
    PageReading directory = PageReading::other;
    if (format == Format::ole) directory = read_directory_sector(plain, sample.layout, sample.number);
    PageReading reading = directory;
    if (format == Format::sqlite)
      reading = read_sqlite_page(plain, sample.layout, sample.number);
    else if (format == Format::ese)
      reading = read_ese_page(plain, sample.layout, sample.number);
    else if (directory == PageReading::other)
      reading = read_fat_sector(plain, sample.layout, sample.number);
    if (format == Format::sqlite) ++verdict.sqlite;
    if (reading == PageReading::broken) {
      // The first page broken names the reason.
      if (verdict.broken++ == 0)
        verdict.reason = format == Format::sqlite ? "a database page does not hold together with it"
                         : format == Format::ese  ? "a database page's checksum does not match with it"
                         : directory == PageReading::broken
                             ? "a compound file's directory does not hold together with it"
                             : "a compound file's allocation table does not hold together with it";
      continue;
    }
    if (reading == PageReading::btree) ++verdict.btree;
    if (reading != PageReading::other || format == Format::sqlite) ++verdict.checked;
  }
  if (verdict.broken == 0 && verdict.sqlite >= kPagesWithoutBtree && verdict.btree == 0)
    verdict.reason = "no database page reads as a b-tree page with it";
  return verdict;
}

}  // namespace dadadev::detail
