#include "page_layout.hpp"

#include <algorithm>
#include <cstring>

#include "byte_fields.hpp"
#include "dadadev/keystream.hpp"
#include "format_magic.hpp"

namespace dadadev::detail {

namespace {

constexpr std::uint32_t kWindow = KEYSTREAM_PERIOD;
// A compound file's header lists so many allocation-table sectors.
constexpr std::uint32_t kHeaderDifat = 109;
using magic::kMaxSector;

bool power_of_two_between(std::uint32_t n, std::uint32_t lo, std::uint32_t hi) {
  return n >= lo && n <= hi && (n & (n - 1)) == 0;
}

PageLayout unreadable(PageLayout::Format format) {
  PageLayout layout;
  layout.format = format;
  layout.usable = false;
  return layout;
}

// Whole windows: a page's head or tail shorter than a window still spoils
// the positions it covers in every page.
PageLayout paged(PageLayout::Format format, std::uint32_t page_size, std::uint32_t head, std::uint32_t tail,
                 std::uint32_t origin = 0) {
  PageLayout layout;
  layout.format = format;
  layout.page_size = page_size;
  layout.origin = origin;
  layout.head = head;
  layout.tail = tail;
  // Pages no longer than what is left out of each leave nothing to count.
  layout.usable = page_size > head + tail;
  return layout;
}

}  // namespace

bool PageLayout::leaves_out(std::uint64_t offset) const noexcept {
  if (page_size == 0) return false;
  if (offset < origin) return true;  // the file's own header
  const std::uint64_t in_page = (offset - origin) % page_size;
  return in_page < head || in_page + kWindow > page_size - tail;
}

PageLayout page_layout(ByteView head, std::uint64_t file_size) {
  using Format = PageLayout::Format;
  if (holds_at(head, 0, magic::kSqlite)) {
    if (head.size() < 100) return unreadable(Format::sqlite);
    // The page size; 1 stands for 65536. Every page opens with its type,
    // counts and cell pointers (overflow and free-list pages with page
    // numbers); cells are laid from its end, the first of them ending with
    // the number of its overflow page when it has one.
    const std::uint32_t stored = be16(head, 16);
    const std::uint32_t size = stored == 1 ? 65536 : stored;
    if (!power_of_two_between(size, 512, 65536)) return unreadable(Format::sqlite);
    PageLayout layout = paged(Format::sqlite, size, kWindow, kWindow);
    layout.reserved = head[20];
    // The page count is valid only when written by the version that last
    // changed the file.
    const bool count_valid = std::memcmp(head.data() + 24, head.data() + 92, 4) == 0;
    layout.page_count = count_valid ? (be16(head, 28) << 16) | be16(head, 30) : 0;
    layout.pointer_maps = be16(head, 52) != 0 || be16(head, 54) != 0;
    if (layout.reserved >= size / 2) return unreadable(Format::sqlite);
    return layout;
  }
  if (holds_at(head, magic::kEseSignatureOffset, magic::kEse)) {
    // An ESE database: a checksum and page header open every page, the tags
    // of its records close it.
    if (head.size() < 240) return unreadable(Format::ese);
    std::uint32_t size = le32(head, 236);
    if (size == 0) size = 4096;  // older databases do not store it
    if (!power_of_two_between(size, 2048, 32768)) return unreadable(Format::ese);
    PageLayout layout = paged(Format::ese, size, kWindow, kWindow);
    // Only a database (not a streaming file) of the version whose page
    // checksums are known has them checked.
    layout.revision = le32(head, 232);
    layout.checksummed = le32(head, 8) == magic::kEseFormatVersion && le32(head, 12) == 0;
    return layout;
  }
  if (holds_at(head, 0, magic::kCompoundFile)) {
    // A compound file: its sectors carry no header of their own (chains
    // live in separate sectors), but a sector of 512 bytes is a window: the
    // directory's and the allocation tables' own sectors then repeat their
    // shape at every position of the cycle. Those are few; the sector size
    // must still be one the format knows.
    if (head.size() < 34) return unreadable(Format::ole);
    const std::uint32_t shift = le16(head, 30);
    if (shift != 9 && shift != 12) return unreadable(Format::ole);
    PageLayout layout = paged(Format::ole, std::uint32_t{1} << shift, 0, 0);
    // The allocation table's own sectors, listed in the header (the rest,
    // past 109, in DIFAT sectors elsewhere in the file).
    if (head.size() >= 512 && le16(head, 0x1C) == 0xFFFE) {
      const std::uint32_t count = le32(head, 0x2C);
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, kHeaderDifat); ++i) {
        const std::uint32_t sector = le32(head, 0x4C + 4 * std::size_t{i});
        if (sector > kMaxSector) break;
        layout.fat_sectors.push_back(sector);
      }
      layout.fat_count = count;
      layout.first_difat = le32(head, 0x44);
      layout.difat_count = le32(head, 0x48);
      if (le32(head, 0x30) <= kMaxSector) layout.directory_sectors.push_back(le32(head, 0x30));
      layout.sectors = std::uint64_t{count} * (layout.page_size / 4);
      // A sector past the file's end holds nothing an entry may name, nor
      // can the table have more sectors than the file.
      if (file_size > layout.page_size) {
        layout.sectors = std::min<std::uint64_t>(layout.sectors, (file_size - 1) / layout.page_size);
        layout.fat_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, layout.sectors));
      }
    }
    return layout;
  }
  if (holds_at(head, 4, "Standard Jet DB") || holds_at(head, 4, "Standard ACE DB")) {
    // Access databases: a page type and counts open every page, of 2048
    // bytes in the first version, 4096 since; rows are laid from its end.
    if (head.size() < 0x18) return unreadable(Format::jet);
    return paged(Format::jet, le32(head, 0x14) == 0 ? 2048 : 4096, kWindow, kWindow);
  }
  if (holds_at(head, 0, magic::kRegistryHive)) {
    // A registry hive: bins of 4096 bytes after a 4096-byte header, each
    // opening with its own header, cells with their sizes anywhere.
    return paged(Format::hive, 4096, kWindow, kWindow, 4096);
  }
  if (holds_at(head, 0, magic::kEventLog)) {
    // An event log: chunks of 65536 bytes after a 4096-byte header, each
    // opening with 512 bytes of header and offsets.
    return paged(Format::event_log, 65536, kWindow, kWindow, 4096);
  }
  if (holds_at(head, 0, magic::kMailStore)) {
    // Mail stores: a trailer closes every page and every block, blocks
    // being aligned to 64 bytes: they fall anywhere in a window.
    return unreadable(Format::pst);
  }
  return {};
}

bool paged_extension(std::string_view extension) {
  static constexpr std::string_view kPaged[] = {
      ".db", ".sqlite", ".sqlite3", ".db3", ".s3db", ".sl3", ".mdb", ".accdb", ".edb", ".pst", ".ost", ".hve",
      ".evtx", ".doc", ".xls", ".ppt", ".msi", ".msp", ".msg", ".pub", ".vsd",
  };
  for (const std::string_view paged : kPaged)
    if (paged == extension) return true;
  return false;
}

std::string_view format_name(PageLayout::Format format) {
  switch (format) {
    case PageLayout::Format::sqlite: return "SQLite";
    case PageLayout::Format::ese: return "ESE";
    case PageLayout::Format::ole: return "compound file";
    case PageLayout::Format::pst: return "mail store";
    case PageLayout::Format::jet: return "Access database";
    case PageLayout::Format::hive: return "registry hive";
    case PageLayout::Format::event_log: return "event log";
    case PageLayout::Format::none: break;
  }
  return "unpaged";
}

}  // namespace dadadev::detail
