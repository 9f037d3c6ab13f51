#pragma once
// Structure checks of a paged file's pages decrypted with a candidate cycle.
//
// A wrong byte of the cycle lands at the same place of every page: where a
// page's own structure stands there (its type, counts, pointers, the sizes
// of its cells, its checksum, the entries of an allocation table or a
// directory), the page no longer holds together. The checks here read pages
// alone, with what the file's header says of them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "chunk_evidence.hpp"
#include "dadadev/bytes.hpp"
#include "page_layout.hpp"

namespace dadadev::detail {

enum class PageReading : std::uint8_t {
  btree,   ///< a b-tree page whose structure holds (as far as `page` reaches)
  sound,   ///< its checksum matches, or its allocation entries hold together
  other,   ///< an overflow, free-list or pointer-map page, a page never
           ///< written, or one of a kind not known: little or nothing to check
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

/// The checksum ESE gives a block of 1 to 8 KiB of a page written in its
/// newer format: the XOR of the block's 32-bit words and `pgno` in the low
/// half, in the high half a code that names a single flipped bit (its index
/// in the low 16 bits, the index's complement above). A page's first block
/// counts its first 8 bytes, the checksum itself, as zero.
[[nodiscard]] std::uint64_t ese_block_checksum(ByteView block, std::uint32_t pgno, bool first_block);

/// One whole page of an ESE database, decrypted, by its checksum. `number`
/// counts from 1 as a page of the file, so that the database's own page
/// number (its header and the header's copy left out) is `number` - 2.
/// The page's flags say which checksum it has: the older one (an XOR of the
/// words after it, seeded with 0x89ABCDEF, then the page number) or the
/// newer one (`ese_block_checksum` of each block). An all-zero page was
/// never written; a page whose checksum the header's revision does not
/// account for is read as other, never broken.
///
/// Both checksums repeat over a page an even number of times whatever a
/// wrong byte of the cycle adds to each 512 bytes: they catch such a byte
/// only where it lands on the stored checksums and page number (the first
/// 8 bytes of the page; of large pages also the block checksums at 40 to
/// 63), or on a page never written, which must stay all zeros.
[[nodiscard]] PageReading read_ese_page(ByteView page, const PageLayout& layout, std::uint64_t number);

/// One sector of a compound file, decrypted, if the header lists it as an
/// allocation-table sector; `number` counts from 1 as a sector of the file
/// (the header first), so that the sector's own number is `number` - 2.
/// Every entry is a sector the table describes (not the entry's own) or a
/// marker; the entries of the table's own sectors and of the first DIFAT
/// sector are their markers; no sector follows two others.
[[nodiscard]] PageReading read_fat_sector(ByteView sector, const PageLayout& layout, std::uint64_t number);

/// One sector of a compound file, decrypted, if it is a directory sector
/// known; `number` as for `read_fat_sector`. Each of its entries has an
/// object type the format knows (the root only first in the first sector),
/// a colour, red or black, a name length even and at most 64; an entry in
/// use names itself, its name ending with a null character.
[[nodiscard]] PageReading read_directory_sector(ByteView sector, const PageLayout& layout, std::uint64_t number);

/// A page of a paged file met in a chunk's sample, still encrypted; it starts
/// at a page boundary, so at the cycle's first position.
struct PageSample {
  Bytes cipher;
  PageLayout layout;
  std::uint64_t number = 0;  ///< counting from 1
};

struct PagesVerdict {
  /// Pages read and not broken: SQLite pages all, ESE and compound-file
  /// pages only when their checksum or entries were checked.
  std::size_t checked = 0;
  std::size_t sqlite = 0;   ///< SQLite pages among the pages decrypted
  std::size_t btree = 0;
  std::size_t broken = 0;
  /// Left out for this reason when not empty.
  std::string_view reason;
};

/// The pages decrypted with `cycle`. A chunk is rejected when a page is
/// broken, or when among many SQLite pages none reads as a b-tree page (a
/// wrong type byte turns them all into something else).
[[nodiscard]] PagesVerdict check_pages(std::span<const PageSample> pages, const Cycle& cycle);

/// So many pages without a b-tree page among them reject a cycle.
inline constexpr std::size_t kPagesWithoutBtree = 8;

}  // namespace dadadev::detail
