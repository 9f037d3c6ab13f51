#include "paged_reads.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>

#include "byte_fields.hpp"
#include "chunk_sample.hpp"
#include "format_magic.hpp"

namespace dadadev::detail {

namespace {

// Pages of databases kept from a chunk's sample to check a candidate with:
// so many of each file, so many in all, so many bytes of each SQLite page at
// most (ESE pages, up to 32 KiB, are kept whole for their checksums).
constexpr std::size_t kPagesPerFile = 8;
constexpr std::size_t kPagesPerChunk = 256;
constexpr std::size_t kPageBytes = 16 * 1024;
// A compound file's largest sector number; those above are markers. Its
// directory's chain is followed for so many sectors at most, and so many of
// its allocation table's sectors are listed at most (a table of 2 GiB of
// 512-byte sectors, more with larger ones): a made-up header cannot have
// the inference read and search without end.
using magic::kMaxSector;
constexpr std::size_t kDirectorySectorsMax = 4096;
constexpr std::size_t kFatSectorsMax = 32768;

bool full(const Keystream& keystream, std::size_t chunk) {
  return chunk < keystream.size() && covers_whole_chunk(keystream[chunk].size());
}

// `out.size()` bytes of a file from `offset` on, decrypted, when they lie
// in one chunk decided before `chunk`; false when they do not (yet), or
// cannot be read.
bool read_decided(const LongFile& long_file, InputFile& file, const Keystream& decided, std::uint64_t offset,
                  std::span<std::uint8_t> out, std::size_t chunk) {
  const auto in_chunk = static_cast<std::size_t>(offset / CHUNK_SIZE);
  if (out.empty() || in_chunk >= chunk || (offset + out.size() - 1) / CHUNK_SIZE != in_chunk ||
      !full(decided, in_chunk) || offset + out.size() > long_file.size)
    return false;
  try {
    file.seek(offset);
    if (file.read(out) != out.size()) return false;
  } catch (const std::system_error&) {
    return false;
  }
  const Bytes& cycle = decided[in_chunk];
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= cycle[(offset + i) % KEYSTREAM_PERIOD];
  return true;
}

// The allocation-table sectors of a compound file listed past the header's
// 109, from the DIFAT sectors that lie in chunks decided before `chunk`.
void read_difat(LongFile& long_file, InputFile& file, const Keystream& decided, std::size_t chunk) {
  PageLayout& layout = long_file.layout;
  if (layout.format != PageLayout::Format::ole || layout.page_size == 0) return;
  const std::size_t per_sector = layout.page_size / 4;
  Bytes sector(layout.page_size);
  while (long_file.difat_left > 0 && long_file.difat_next <= kMaxSector &&
         layout.fat_sectors.size() < std::min<std::size_t>(layout.fat_count, kFatSectorsMax)) {
    const std::uint64_t offset = (std::uint64_t{long_file.difat_next} + 1) * layout.page_size;
    if (!read_decided(long_file, file, decided, offset, sector, chunk)) return;  // tried again with the next chunk
    const auto entry = [&](std::size_t k) { return le32(sector, 4 * k); };
    // Every entry but the last names a sector of the table; the last, the
    // next DIFAT sector.
    const std::size_t before = layout.fat_sectors.size();
    for (std::size_t k = 0;
         k + 1 < per_sector && layout.fat_sectors.size() < std::min<std::size_t>(layout.fat_count, kFatSectorsMax);
         ++k) {
      const std::uint32_t listed = entry(k);
      if (listed > kMaxSector) break;
      layout.fat_sectors.push_back(listed);
    }
    long_file.difat_next = entry(per_sector - 1);
    --long_file.difat_left;
    // A DIFAT sector naming none (or a chain that loops) ends the reading.
    if (layout.fat_sectors.size() == before) long_file.difat_left = 0;
  }
}

// A compound file's directory sectors, along their chain as far as the
// allocation table's entries for them lie in chunks decided before `chunk`.
void read_directory_chain(LongFile& long_file, InputFile& file, const Keystream& decided, std::size_t chunk) {
  PageLayout& layout = long_file.layout;
  if (layout.format != PageLayout::Format::ole || layout.page_size == 0 || long_file.directory_done ||
      layout.directory_sectors.empty())
    return;
  const std::size_t per_sector = layout.page_size / 4;
  std::array<std::uint8_t, 4> bytes{};
  while (true) {
    const std::uint32_t last = layout.directory_sectors.back();
    const std::size_t table = last / per_sector;
    if (table >= layout.fat_sectors.size()) return;  // a DIFAT sector not read yet lists it
    const std::uint64_t offset =
        (std::uint64_t{layout.fat_sectors[table]} + 1) * layout.page_size + 4 * std::uint64_t{last % per_sector};
    if (!read_decided(long_file, file, decided, offset, bytes, chunk)) return;  // tried again with the next chunk
    const std::uint32_t next = le32(bytes, 0);
    // The chain's end, or a chain that names what cannot follow.
    if (next > kMaxSector || next >= layout.sectors || layout.directory_sectors.size() >= kDirectorySectorsMax ||
        std::find(layout.directory_sectors.begin(), layout.directory_sectors.end(), next) !=
            layout.directory_sectors.end()) {
      long_file.directory_done = true;
      return;
    }
    layout.directory_sectors.push_back(next);
  }
}

}  // namespace

void keep_pages(InputFile& file, std::uint64_t size, const std::vector<ChunkSlice>& slices, std::size_t chunk,
                const PageLayout& layout, std::vector<PageSample>& pages) {
  using Format = PageLayout::Format;
  if (layout.page_size == 0) return;
  const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
  const std::uint64_t end = begin + chunk_length(size, chunk);
  std::size_t taken = 0;
  const auto enough = [&] { return taken == kPagesPerFile || pages.size() == kPagesPerChunk; };
  // The whole page at `offset` of the file, from the slices or read.
  const auto take_whole = [&](std::uint64_t offset) {
    if (offset < begin || offset + layout.page_size > end) return;
    for (const ChunkSlice& slice : slices) {
      const std::uint64_t from = begin + slice.offset;
      if (offset >= from && offset + layout.page_size <= from + slice.bytes.size()) {
        const ByteView bytes = slice.bytes.subspan(static_cast<std::size_t>(offset - from), layout.page_size);
        pages.push_back({Bytes(bytes.begin(), bytes.end()), layout, offset / layout.page_size + 1});
        ++taken;
        return;
      }
    }
    Bytes page(layout.page_size);
    try {
      file.seek(offset);
      if (file.read(page) != page.size()) return;  // the file shrank
    } catch (const std::system_error&) {
      return;  // the sample stands without it
    }
    pages.push_back({std::move(page), layout, offset / layout.page_size + 1});
    ++taken;
  };
  if (layout.format == Format::ole) {
    for (const std::vector<std::uint32_t>* listed : {&layout.directory_sectors, &layout.fat_sectors})
      for (const std::uint32_t sector : *listed) {
        if (enough()) return;
        take_whole((std::uint64_t{sector} + 1) * layout.page_size);
      }
    return;
  }
  if (layout.format == Format::ese) {
    if (!layout.checksummed) return;
    std::uint64_t next = 0;  // past the last page taken
    for (const ChunkSlice& slice : slices) {
      const std::uint64_t from = begin + slice.offset, to = from + slice.bytes.size();
      std::uint64_t offset = std::max(next, (from + layout.page_size - 1) / layout.page_size * layout.page_size);
      // Every page the slice holds, or the one after its start.
      do {
        if (enough()) return;
        take_whole(offset);
        offset += layout.page_size;
      } while (offset + layout.page_size <= to);
      next = offset;
    }
    return;
  }
  if (layout.format != Format::sqlite) return;
  for (const ChunkSlice& slice : slices)
    for (std::size_t at = 0; at < slice.bytes.size(); at += KEYSTREAM_PERIOD) {
      if (enough()) return;
      const std::uint64_t offset = begin + slice.offset + at;
      if (offset % layout.page_size != 0) continue;
      // The lock-byte page, at 1 GiB, holds nothing.
      if (offset == (std::uint64_t{1} << 30)) continue;
      const std::size_t length = std::min({std::size_t{layout.page_size}, kPageBytes, slice.bytes.size() - at});
      if (length < KEYSTREAM_PERIOD) continue;
      const ByteView bytes = slice.bytes.subspan(at, length);
      pages.push_back({Bytes(bytes.begin(), bytes.end()), layout, offset / layout.page_size + 1});
      ++taken;
    }
}

std::vector<ChunkSlice> without_page_heads(std::vector<ChunkSlice> slices, std::size_t chunk, const PageLayout& layout) {
  if (!layout.paged() || layout.page_size == 0) return slices;
  std::vector<ChunkSlice> kept;
  for (const ChunkSlice& slice : slices) {
    std::size_t run = 0;  // start of the current run of windows kept
    for (std::size_t at = 0; at < slice.bytes.size(); at += KEYSTREAM_PERIOD) {
      if (!layout.leaves_out(std::uint64_t{chunk} * CHUNK_SIZE + slice.offset + at)) continue;
      if (at > run) kept.push_back({slice.bytes.subspan(run, at - run), slice.offset + run});
      run = at + KEYSTREAM_PERIOD;
    }
    if (run < slice.bytes.size()) kept.push_back({slice.bytes.subspan(run), slice.offset + run});
  }
  return kept;
}

void follow_compound_tables(LongFile& long_file, InputFile& file, const Keystream& decided, std::size_t chunk) {
  read_difat(long_file, file, decided, chunk);
  read_directory_chain(long_file, file, decided, chunk);
}

}  // namespace dadadev::detail
