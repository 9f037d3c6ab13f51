#pragma once
// What a later round reads of a paged file beside its sample: the pages kept
// to check a candidate with (page_checks.hpp), the windows of its pages'
// heads and tails left out of the zero evidence, and a compound file's
// allocation-table and directory sectors, followed through the chunks
// decided before.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk_evidence.hpp"
#include "dadadev/keystream.hpp"
#include "input_file.hpp"
#include "long_files.hpp"
#include "page_checks.hpp"
#include "page_layout.hpp"

namespace dadadev::detail {

/// Adds to `pages` the pages of a paged file in `chunk`, to check candidates
/// with: of an SQLite database, those that start in `slices` (whole ones
/// when they fit, else their first bytes); of an ESE database, the first
/// whole page from each slice on, read apart when the slice does not hold
/// it (their checksums cover the whole page); of a compound file, the
/// allocation table's sectors the header lists in the chunk, wherever they
/// stand. So many of each file, so many in all.
void keep_pages(InputFile& file, std::uint64_t size, const std::vector<ChunkSlice>& slices, std::size_t chunk,
                const PageLayout& layout, std::vector<PageSample>& pages);

/// `slices` of `chunk` but the windows that hold a page's head or tail.
[[nodiscard]] std::vector<ChunkSlice> without_page_heads(std::vector<ChunkSlice> slices, std::size_t chunk,
                                                         const PageLayout& layout);

/// A compound file's allocation-table sectors listed past the header's 109
/// (from its DIFAT sectors), then its directory sectors along their chain,
/// as far as what names them lies in chunks `decided` before `chunk`; the
/// rest is tried again with the next chunk.
void follow_compound_tables(LongFile& long_file, InputFile& file, const Keystream& decided, std::size_t chunk);

}  // namespace dadadev::detail
