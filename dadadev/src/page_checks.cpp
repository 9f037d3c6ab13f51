#include "page_checks.hpp"

#include <vector>

namespace dadadev::detail {

namespace {

std::uint32_t be16(ByteView b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
std::uint32_t be32(ByteView b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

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

PagesVerdict check_pages(std::span<const PageSample> pages, const Cycle& cycle) {
  PagesVerdict verdict;
  Bytes plain;
  for (const PageSample& sample : pages) {
    if (sample.layout.format != PageLayout::Format::sqlite) continue;
    plain.resize(sample.cipher.size());
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = sample.cipher[i] ^ cycle[i % cycle.size()];
    ++verdict.checked;
    switch (read_sqlite_page(plain, sample.layout, sample.number)) {
      case PageReading::btree: ++verdict.btree; break;
      case PageReading::broken: ++verdict.broken; break;
      case PageReading::other: break;
    }
  }
  if (verdict.broken > 0)
    verdict.reason = "a database page does not hold together with it";
  else if (verdict.checked >= kPagesWithoutBtree && verdict.btree == 0)
    verdict.reason = "no database page reads as a b-tree page with it";
  return verdict;
}

}  // namespace dadadev::detail
