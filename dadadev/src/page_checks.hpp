#pragma once
// Structure checks of a paged file's pages decrypted with a candidate cycle.
//
// A wrong byte of the cycle lands at the same place of every page: where a
// page's own structure stands there (its type, counts, pointers, the sizes
// of its cells), the page no longer holds together. The checks here read
// pages alone, without the rest of the file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "chunk_evidence.hpp"
#include "dadadev/bytes.hpp"
#include "page_layout.hpp"

namespace dadadev::detail {

enum class PageReading : std::uint8_t {
  btree,   ///< a b-tree page whose structure holds (as far as `page` reaches)
  other,   ///< an overflow, free-list or pointer-map page: little to check
  broken,  ///< its structure does not hold: some byte is wrong
};

/// One SQLite page other than the first, decrypted: `page` is its bytes from
/// its first on (the whole page, or a part: what lies beyond is not checked).
/// A b-tree page must hold together byte for byte: header fields inside the
/// page, cell pointers inside the cell area, the free-block chain inside the
/// page and ascending, and (whole pages) cells, free blocks and fragments
/// filling the cell area exactly, without overlapping. Any other page must
/// start with the number of a page of the database or zero.
/// `number` counts from 1 (0: unknown), for the pointer-map pages of a
/// database that has them.
[[nodiscard]] PageReading read_sqlite_page(ByteView page, const PageLayout& layout, std::uint64_t number = 0);

/// A page of a paged file met in a chunk's sample, still encrypted; it starts
/// at a page boundary, so at the cycle's first position.
struct PageSample {
  Bytes cipher;
  PageLayout layout;
  std::uint64_t number = 0;  ///< counting from 1
};

struct PagesVerdict {
  std::size_t checked = 0;
  std::size_t btree = 0;
  std::size_t broken = 0;
  /// Left out for this reason when not empty.
  std::string_view reason;
};

/// The pages decrypted with `cycle`. A chunk is rejected when a page is
/// broken, or when among many pages none reads as a b-tree page (a wrong
/// type byte turns them all into something else).
[[nodiscard]] PagesVerdict check_pages(std::span<const PageSample> pages, const Cycle& cycle);

/// So many pages without a b-tree page among them reject a cycle.
inline constexpr std::size_t kPagesWithoutBtree = 8;

}  // namespace dadadev::detail
