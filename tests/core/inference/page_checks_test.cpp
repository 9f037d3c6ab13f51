// Paged files: their layout read from the first bytes, and the structure
// check of their pages that rejects a cycle with a wrong byte.

#include "page_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "format_checks.hpp"
#include "krel_model.hpp"
#include "page_layout.hpp"
#include "plaintext_kinds.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::check_pages;
using dadadev::detail::Cycle;
using dadadev::detail::page_layout;
using dadadev::detail::PageLayout;
using dadadev::detail::PageReading;
using dadadev::detail::PageSample;
using dadadev::detail::ese_block_checksum;
using dadadev::detail::read_ese_page;
using dadadev::detail::read_fat_sector;
using dadadev::detail::read_sqlite_page;

Bytes sqlite_head(std::uint32_t stored_page_size) {
  Bytes head(1024, 0);
  std::memcpy(head.data(), "SQLite format 3\0", 16);
  head[16] = static_cast<std::uint8_t>(stored_page_size >> 8);
  head[17] = static_cast<std::uint8_t>(stored_page_size);
  return head;
}

struct LayoutCase {
  const char* name;
  Bytes head;
  PageLayout::Format format;
  std::uint32_t page_size;
  bool usable;
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

Bytes with(Bytes head, std::size_t at, std::string_view bytes) {
  std::memcpy(head.data() + at, bytes.data(), bytes.size());
  return head;
}

class PageLayoutOf : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PageLayoutOf, ReadsThePageSizeOrRefusesTheFile) {
  const LayoutCase& c = GetParam();
  const PageLayout layout = page_layout(c.head);
  EXPECT_EQ(layout.format, c.format);
  EXPECT_EQ(layout.page_size, c.page_size);
  EXPECT_EQ(layout.usable, c.usable);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, PageLayoutOf,
    ::testing::Values(
        LayoutCase{"SQLite4K", sqlite_head(4096), PageLayout::Format::sqlite, 4096, true},
        LayoutCase{"SQLite64KStoredAsOne", sqlite_head(1), PageLayout::Format::sqlite, 65536, true},
        // Head and tail windows are the whole page: nothing left to learn.
        LayoutCase{"SQLite1KLeavesNothing", sqlite_head(1024), PageLayout::Format::sqlite, 1024, false},
        LayoutCase{"SQLite512LeavesNothing", sqlite_head(512), PageLayout::Format::sqlite, 512, false},
        LayoutCase{"SQLiteBadPageSize", sqlite_head(3000), PageLayout::Format::sqlite, 0, false},
        LayoutCase{"ESE8K", with(with(Bytes(1024, 0), 4, "\xEF\xCD\xAB\x89"), 236, std::string_view("\x00\x20\x00\x00", 4)),
                   PageLayout::Format::ese, 8192, true},
        LayoutCase{"ESEBadPageSize", with(with(Bytes(1024, 0), 4, "\xEF\xCD\xAB\x89"), 236, "\x01\x02\x03\x04"),
                   PageLayout::Format::ese, 0, false},
        LayoutCase{"CompoundFile4KSectors",
                   with(with(Bytes(1024, 0), 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), 30, std::string_view("\x0C\x00", 2)),
                   PageLayout::Format::ole, 4096, true},
        LayoutCase{"CompoundFileBadSectorShift",
                   with(with(Bytes(1024, 0), 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), 30, std::string_view("\x0A\x00", 2)),
                   PageLayout::Format::ole, 0, false},
        LayoutCase{"MailStore", with(Bytes(1024, 0), 0, "!BDN"), PageLayout::Format::pst, 0, false},
        LayoutCase{"RegistryHive", with(Bytes(1024, 0), 0, "regf"), PageLayout::Format::hive, 4096, true},
        LayoutCase{"NotPaged", Bytes(1024, 0x41), PageLayout::Format::none, 0, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(PageLayout, LeavesOutTheWindowsOfEachPagesHeadAndTail) {
  const PageLayout layout = page_layout(sqlite_head(4096));
  for (std::uint64_t offset = 0; offset < 3 * 4096; offset += KEYSTREAM_PERIOD) {
    const std::uint64_t in_page = offset % 4096;
    EXPECT_EQ(layout.leaves_out(offset), in_page == 0 || in_page == 4096 - KEYSTREAM_PERIOD) << offset;
  }
  // A hive's bins start after its 4096-byte header.
  const PageLayout hive = page_layout(with(Bytes(1024, 0), 0, "regf"));
  EXPECT_TRUE(hive.leaves_out(0));
  EXPECT_TRUE(hive.leaves_out(4096));
  EXPECT_FALSE(hive.leaves_out(4096 + 1024));
  EXPECT_TRUE(hive.leaves_out(2 * 4096 - KEYSTREAM_PERIOD));
}

// Pages of a database that start in its second chunk, encrypted with
// `cycle`, as the inference keeps them.
std::vector<PageSample> pages_of_chunk_one(const Bytes& db, const Cycle& cycle, std::size_t count) {
  const PageLayout layout = page_layout(ByteView(db.data(), 1024));
  std::vector<PageSample> pages;
  for (std::size_t at = CHUNK_SIZE; pages.size() < count && at + layout.page_size <= db.size(); at += layout.page_size) {
    PageSample sample{Bytes(db.begin() + static_cast<std::ptrdiff_t>(at),
                            db.begin() + static_cast<std::ptrdiff_t>(at + std::min<std::size_t>(layout.page_size, 16384))),
                      layout, at / layout.page_size + 1};
    for (std::size_t i = 0; i < sample.cipher.size(); ++i) sample.cipher[i] ^= cycle[i % KEYSTREAM_PERIOD];
    pages.push_back(std::move(sample));
  }
  return pages;
}

Cycle model_cycle() {
  const krelgen::Cycle c = krelgen::KrelModel(77).cycle(1);
  Cycle cycle{};
  std::copy(c.begin(), c.end(), cycle.begin());
  return cycle;
}

struct StoreCase {
  const char* name;
  plaintext::SqliteShape shape;
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

plaintext::SqliteShape store_shape(std::size_t page_size, std::size_t max_blob, double min_fill) {
  plaintext::SqliteShape shape;
  shape.page_size = page_size;
  shape.max_blob = max_blob;
  shape.min_blob = std::min(shape.min_blob, max_blob);
  shape.min_fill = min_fill;
  return shape;
}

class SqlitePages : public ::testing::TestWithParam<StoreCase> {};

TEST_P(SqlitePages, HoldTogetherWithTheRightCycle) {
  const Bytes db = plaintext::sqlite_store(31, 2 * CHUNK_SIZE, GetParam().shape);
  const PageLayout layout = page_layout(ByteView(db.data(), 1024));
  std::size_t btree = 0;
  for (std::size_t at = layout.page_size; at + layout.page_size <= db.size(); at += layout.page_size) {
    const PageReading reading = read_sqlite_page(ByteView(db.data() + at, layout.page_size), layout, at / layout.page_size + 1);
    ASSERT_NE(reading, PageReading::broken) << "page " << at / layout.page_size + 1;
    btree += reading == PageReading::btree;
  }
  EXPECT_GT(btree, 0U);
  const Cycle cycle = model_cycle();
  const auto verdict = check_pages(pages_of_chunk_one(db, cycle, 64), cycle);
  EXPECT_TRUE(verdict.reason.empty()) << verdict.reason;
  EXPECT_GT(verdict.btree, 0U);
}

// A byte of the cycle wrong where pages keep their type, counts and first
// cell pointers: the chunk is rejected, whatever the error.
TEST_P(SqlitePages, RejectACycleWithOneWrongByteInThePageHeader) {
  const Bytes db = plaintext::sqlite_store(32, 2 * CHUNK_SIZE, GetParam().shape);
  const Cycle cycle = model_cycle();
  const std::vector<PageSample> pages = pages_of_chunk_one(db, cycle, 32);
  ASSERT_GE(pages.size(), 8U);
  for (std::size_t position = 0; position < 10; ++position)
    for (const std::uint8_t error : {0x01, 0x0D, 0x40, 0x80, 0xFF}) {
      Cycle wrong = cycle;
      wrong[position] ^= error;
      EXPECT_FALSE(check_pages(pages, wrong).reason.empty())
          << "position " << position << " XOR " << int{error} << " not caught";
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, SqlitePages,
                         ::testing::Values(StoreCase{"MailStore4K", store_shape(4096, 3000, 0.85)},
                                           StoreCase{"OverflowChains4K", store_shape(4096, 12000, 0.85)},
                                           StoreCase{"HalfFull8K", store_shape(8192, 1500, 0.3)},
                                           StoreCase{"TextRows2K", store_shape(2048, 0, 0.5)},
                                           StoreCase{"Blobs16K", store_shape(16384, 9000, 0.85)}),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST(SqlitePage, AnOverflowPageMustNameAPageOfTheDatabase) {
  Bytes head = sqlite_head(4096);
  head[28] = 0, head[29] = 0, head[30] = 0x01, head[31] = 0x00;  // 256 pages, count valid (24-27 = 92-95 = 0)
  const PageLayout layout = page_layout(head);
  Bytes page(4096, 0x33);
  page[0] = 0, page[1] = 0, page[2] = 0, page[3] = 0xFF;
  EXPECT_EQ(read_sqlite_page(page, layout, 9), PageReading::other);
  page[2] = 0x01;  // page 511
  EXPECT_EQ(read_sqlite_page(page, layout, 9), PageReading::broken);
}

// ---------------------------------------------------------------------------
// ESE databases: page checksums.

std::uint32_t le32_at(ByteView b, std::size_t at) {
  return b[at] | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}
void set_le32_at(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The whole pages (or sectors) of `file` that start in chunk `chunk`, among
// those `wanted` picks by their offset, encrypted with `cycle`.
template <typename Wanted>
std::vector<PageSample> whole_pages_in_chunk(const Bytes& file, std::size_t chunk, const Cycle& cycle, Wanted wanted) {
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  std::vector<PageSample> pages;
  const std::size_t end = std::min(file.size(), (chunk + 1) * CHUNK_SIZE);
  for (std::size_t at = chunk * CHUNK_SIZE; at + layout.page_size <= end; at += layout.page_size) {
    if (!wanted(at, layout)) continue;
    PageSample sample{Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + layout.page_size)),
                      layout, at / layout.page_size + 1};
    for (std::size_t i = 0; i < sample.cipher.size(); ++i) sample.cipher[i] ^= cycle[i % KEYSTREAM_PERIOD];
    pages.push_back(std::move(sample));
  }
  return pages;
}

// A block holding one set bit: the code half names the bit for correction
// (its index below, the index's complement above, in as many bits as index
// the block's bits); the XOR half is the word holding it with the page
// number.
struct BitCase {
  std::size_t block;
  std::size_t bit;
};
void PrintTo(const BitCase& c, std::ostream* os) { *os << c.block << " bytes, bit " << c.bit; }

class EseBlockChecksum : public ::testing::TestWithParam<BitCase> {};

TEST_P(EseBlockChecksum, NamesASingleSetBit) {
  const auto [size, bit] = GetParam();
  Bytes block(size, 0);
  block[bit / 8] = static_cast<std::uint8_t>(1U << (bit % 8));
  const auto index = static_cast<std::uint32_t>(bit);
  const std::uint32_t ecc = index | ((~index & static_cast<std::uint32_t>(8 * size - 1)) << 16);
  const std::uint32_t pgno = 0x00012345;
  const std::uint64_t expected = (std::uint64_t{ecc} << 32) | ((std::uint32_t{1} << (bit % 32)) ^ pgno);
  EXPECT_EQ(ese_block_checksum(block, pgno, false), expected);
  if (bit >= 64) {
    EXPECT_EQ(ese_block_checksum(block, pgno, true), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Bits, EseBlockChecksum,
                         ::testing::Values(BitCase{2048, 0}, BitCase{2048, 64}, BitCase{2048, 2048 * 8 - 1},
                                           BitCase{4096, 301}, BitCase{4096, 1000 * 8 + 5}, BitCase{8192, 77},
                                           BitCase{8192, 8192 * 8 - 1}),
                         [](const ::testing::TestParamInfo<BitCase>& info) {
                           return std::to_string(info.param.block) + "Bit" + std::to_string(info.param.bit);
                         });

TEST(EseBlockChecksumFirstBlock, LeavesTheStoredChecksumOut) {
  Bytes block(4096, 0);
  for (std::size_t i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  EXPECT_EQ(ese_block_checksum(block, 7, true), 7U);
  EXPECT_NE(ese_block_checksum(block, 7, false), 7U);
}

Cycle model_cycle_of(std::uint64_t seed, std::size_t chunk) {
  const krelgen::Cycle c = krelgen::KrelModel(seed).cycle(chunk);
  Cycle cycle{};
  std::copy(c.begin(), c.end(), cycle.begin());
  return cycle;
}

struct EseCase {
  const char* name;
  plaintext::EseShape shape;
  /// Positions of the cycle where a wrong byte, whatever it is, is caught.
  std::vector<std::size_t> caught;
  bool blank = false;  ///< chunk 1's pages never written
};
void PrintTo(const EseCase& c, std::ostream* os) { *os << c.name; }

plaintext::EseShape ese_shape(std::size_t page_size, std::uint32_t revision, bool new_checksums,
                              std::size_t blank_pages = 0) {
  plaintext::EseShape shape;
  shape.page_size = page_size;
  shape.revision = revision;
  shape.new_checksums = new_checksums;
  shape.blank_pages = blank_pages;
  return shape;
}

class EsePages : public ::testing::TestWithParam<EseCase> {};

std::vector<PageSample> ese_pages_of_chunk_one(const Bytes& db, const Cycle& cycle) {
  return whole_pages_in_chunk(db, 1, cycle, [](std::size_t, const PageLayout&) { return true; });
}

TEST_P(EsePages, ReadRightWithTheRightCycle) {
  const EseCase& c = GetParam();
  const Bytes db = plaintext::ese_database(41, 2 * CHUNK_SIZE, c.shape);
  const PageLayout layout = page_layout(ByteView(db.data(), 1024), db.size());
  ASSERT_EQ(layout.format, PageLayout::Format::ese);
  ASSERT_TRUE(layout.checksummed);
  std::size_t sound = 0;
  for (std::size_t at = 2 * layout.page_size; at + layout.page_size <= db.size(); at += layout.page_size) {
    const PageReading reading =
        read_ese_page(ByteView(db.data() + at, layout.page_size), layout, at / layout.page_size + 1);
    ASSERT_NE(reading, PageReading::broken) << "page at " << at;
    sound += reading == PageReading::sound;
  }
  EXPECT_GT(sound, 0U);
  const Cycle cycle = model_cycle_of(77, 1);
  const std::vector<PageSample> pages = ese_pages_of_chunk_one(db, cycle);
  ASSERT_FALSE(pages.empty());
  const auto verdict = check_pages(pages, cycle);
  EXPECT_TRUE(verdict.reason.empty()) << verdict.reason;
  EXPECT_EQ(verdict.broken, 0U);
  EXPECT_EQ(verdict.checked, c.blank ? 0U : pages.size());
}

// A byte of the cycle wrong where the pages keep their checksums and page
// numbers: the chunk is rejected, whatever the error.
TEST_P(EsePages, RejectACycleWithOneWrongByteOnTheChecksums) {
  const EseCase& c = GetParam();
  const Bytes db = plaintext::ese_database(42, 2 * CHUNK_SIZE, c.shape);
  const Cycle cycle = model_cycle_of(77, 1);
  const std::vector<PageSample> pages = ese_pages_of_chunk_one(db, cycle);
  ASSERT_FALSE(pages.empty());
  for (const std::size_t position : c.caught)
    for (const std::uint8_t error : {0x01, 0x80, 0xFF}) {
      Cycle wrong = cycle;
      wrong[position] ^= error;
      EXPECT_EQ(check_pages(pages, wrong).reason, "a database page's checksum does not match with it")
          << "position " << position << " XOR " << int{error};
    }
}

constexpr std::size_t kPagesOfAChunk4K = CHUNK_SIZE / 4096;

INSTANTIATE_TEST_SUITE_P(
    Shapes, EsePages,
    ::testing::Values(EseCase{"OlderChecksums4K", ese_shape(4096, 0x09, false), {4, 5, 6, 7}},
                      EseCase{"OlderChecksumsOfANewerDatabase8K", ese_shape(8192, 0x14, false), {4, 5, 6, 7}},
                      EseCase{"NewerChecksums2K", ese_shape(2048, 0x11, true), {4, 5, 6, 7}},
                      EseCase{"NewerChecksums8K", ese_shape(8192, 0x0C, true), {4, 5, 6, 7}},
                      EseCase{"Blocks16K", ese_shape(16384, 0x14, true), {4, 7, 40, 43, 48, 55, 56, 63}},
                      EseCase{"Blocks32K", ese_shape(32768, 0x11, true), {5, 6, 41, 47, 50, 60}},
                      // Never written: all zeros, whatever the checksum, so
                      // a wrong byte anywhere shows.
                      EseCase{"PagesNeverWritten4K", ese_shape(4096, 0x14, true, kPagesOfAChunk4K + 1),
                              {0, 4, 9, 100, 300, 511}, true}),
    [](const ::testing::TestParamInfo<EseCase>& info) { return std::string(info.param.name); });

// Pages whose checksum the header's version, revision or file type do not
// account for are read as other: never broken, never sound.
struct UnknownCase {
  const char* name;
  plaintext::EseShape shape;
  std::size_t header_at;  ///< a header field set to `value`...
  std::uint32_t value;
  std::size_t flags_cleared = 0;  ///< ...or page flags cleared
};
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class EseUnknownChecksum : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(EseUnknownChecksum, IsReadAsOtherNotBroken) {
  const UnknownCase& c = GetParam();
  Bytes db = plaintext::ese_database(43, 64 * c.shape.page_size, c.shape);
  const std::size_t ps = c.shape.page_size;
  const std::size_t at = 5 * ps;
  // A byte of the records changed: the checksum no longer matches.
  Bytes page(db.begin() + static_cast<std::ptrdiff_t>(at), db.begin() + static_cast<std::ptrdiff_t>(at + ps));
  page[ps / 2] ^= 0x5A;
  EXPECT_EQ(read_ese_page(page, page_layout(ByteView(db.data(), 1024), db.size()), 6), PageReading::broken);
  set_le32_at(page, 36, le32_at(page, 36) & ~static_cast<std::uint32_t>(c.flags_cleared));
  if (c.flags_cleared == 0) set_le32_at(db, c.header_at, c.value);
  EXPECT_EQ(read_ese_page(page, page_layout(ByteView(db.data(), 1024), db.size()), 6), PageReading::other);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, EseUnknownChecksum,
    ::testing::Values(UnknownCase{"NewerChecksumBeforeItsRevision", ese_shape(8192, 0x14, true), 232, 0x09},
                      UnknownCase{"BlocksBeforeTheirRevision", ese_shape(16384, 0x14, true), 232, 0x0C},
                      UnknownCase{"StreamingFile", ese_shape(4096, 0x14, true), 12, 1},
                      UnknownCase{"OtherVersion", ese_shape(4096, 0x09, false), 8, 0x623},
                      UnknownCase{"LargePageWithoutTheNewerChecksum", ese_shape(16384, 0x14, true), 0, 0, 0x2000}),
    [](const ::testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

TEST(EsePage, HeaderPagesAndShortPagesAreNotRead) {
  const Bytes db = plaintext::ese_database(44, 16 * 4096, ese_shape(4096, 0x14, true));
  const PageLayout layout = page_layout(ByteView(db.data(), 1024), db.size());
  Bytes header(db.begin(), db.begin() + 4096);
  header[2000] ^= 1;
  EXPECT_EQ(read_ese_page(header, layout, 1), PageReading::other);
  EXPECT_EQ(read_ese_page(header, layout, 2), PageReading::other);
  Bytes page(db.begin() + 3 * 4096, db.begin() + 4 * 4096);
  EXPECT_EQ(read_ese_page(page, layout, 4), PageReading::sound);
  EXPECT_EQ(read_ese_page(ByteView(page).first(4095), layout, 4), PageReading::other);
  // The same page where another belongs: its number is part of its checksum.
  EXPECT_EQ(read_ese_page(page, layout, 5), PageReading::broken);
}

// ---------------------------------------------------------------------------
// Compound files: allocation-table sectors.

bool listed_fat_sector(std::size_t at, const PageLayout& layout) {
  const std::size_t sector = at / layout.page_size;
  return sector > 0 && std::find(layout.fat_sectors.begin(), layout.fat_sectors.end(), sector - 1) !=
                           layout.fat_sectors.end();
}

struct CompoundCase {
  const char* name;
  std::size_t sector_size;
  std::size_t size;
  std::size_t chunk;  ///< one holding allocation-table sectors
};
void PrintTo(const CompoundCase& c, std::ostream* os) { *os << c.name; }

class CompoundFatSectors : public ::testing::TestWithParam<CompoundCase> {};

plaintext::CompoundShape compound_shape(std::size_t sector_size, bool difat = false) {
  plaintext::CompoundShape shape;
  shape.sector_size = sector_size;
  shape.difat_sector = difat;
  return shape;
}

TEST_P(CompoundFatSectors, HoldTogetherWithTheRightCycle) {
  const CompoundCase& c = GetParam();
  const Bytes file = plaintext::compound_file(51, c.size, compound_shape(c.sector_size));
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  ASSERT_EQ(layout.format, PageLayout::Format::ole);
  ASSERT_FALSE(layout.fat_sectors.empty());
  for (const std::uint32_t sector : layout.fat_sectors) {
    const std::size_t at = (std::size_t{sector} + 1) * c.sector_size;
    EXPECT_EQ(read_fat_sector(ByteView(file.data() + at, c.sector_size), layout, sector + 2), PageReading::sound)
        << "sector " << sector;
  }
  const Cycle cycle = model_cycle_of(78, c.chunk);
  const std::vector<PageSample> sectors = whole_pages_in_chunk(file, c.chunk, cycle, listed_fat_sector);
  ASSERT_FALSE(sectors.empty());
  const auto verdict = check_pages(sectors, cycle);
  EXPECT_TRUE(verdict.reason.empty()) << verdict.reason;
  EXPECT_EQ(verdict.checked, sectors.size());
}

// A wrong byte on the entries' high bytes makes them name sectors past the
// table; on the first entry, which the table's own sector holds, it spoils
// the marker.
TEST_P(CompoundFatSectors, RejectACycleWithOneWrongByteOnTheEntries) {
  const CompoundCase& c = GetParam();
  const Bytes file = plaintext::compound_file(52, c.size, compound_shape(c.sector_size));
  const Cycle cycle = model_cycle_of(78, c.chunk);
  const std::vector<PageSample> sectors = whole_pages_in_chunk(file, c.chunk, cycle, listed_fat_sector);
  ASSERT_FALSE(sectors.empty());
  for (const std::size_t position : {0U, 3U, 127U, 258U, 511U})
    for (const std::uint8_t error : {0x01, 0x80, 0xFF}) {
      Cycle wrong = cycle;
      wrong[position] ^= error;
      EXPECT_EQ(check_pages(sectors, wrong).reason,
                "a compound file's allocation table does not hold together with it")
          << "position " << position << " XOR " << int{error};
    }
}

INSTANTIATE_TEST_SUITE_P(Sectors, CompoundFatSectors,
                         ::testing::Values(CompoundCase{"Sectors512", 512, 2 * CHUNK_SIZE, 1},
                                           CompoundCase{"Sectors4K", 4096, 6 * CHUNK_SIZE, 5}),
                         [](const ::testing::TestParamInfo<CompoundCase>& info) {
                           return std::string(info.param.name);
                         });

// Each fault of an allocation-table sector, alone in a sound one.
struct FatFault {
  const char* name;
  std::function<void(Bytes& sector, const PageLayout& layout)> spoil;
};
void PrintTo(const FatFault& c, std::ostream* os) { *os << c.name; }

class CompoundFatFault : public ::testing::TestWithParam<FatFault> {};

// The first entry naming a next sector in `sector`, from `from` on.
std::size_t link_entry(const Bytes& sector, std::size_t from = 0) {
  for (std::size_t k = from; k < sector.size() / 4; ++k)
    if (le32_at(sector, 4 * k) <= 0xFFFFFFFA) return k;
  ADD_FAILURE() << "no chain in the sector";
  return 0;
}

TEST_P(CompoundFatFault, BreaksTheSector) {
  const Bytes file = plaintext::compound_file(53, 2 * CHUNK_SIZE, compound_shape(512, true));
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  ASSERT_EQ(layout.first_difat, 2U);
  // The table's first sector: itself, the directory, the DIFAT sector.
  const std::uint32_t own = layout.fat_sectors.at(0);
  Bytes sector(file.begin() + (own + 1) * 512, file.begin() + (own + 2) * 512);
  ASSERT_EQ(read_fat_sector(sector, layout, own + 2), PageReading::sound);
  GetParam().spoil(sector, layout);
  EXPECT_EQ(read_fat_sector(sector, layout, own + 2), PageReading::broken);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CompoundFatFault,
    ::testing::Values(
        FatFault{"OwnSectorNotMarked", [](Bytes& s, const PageLayout&) { set_le32_at(s, 0, 0xFFFFFFFF); }},
        FatFault{"DifatSectorNotMarked", [](Bytes& s, const PageLayout&) { set_le32_at(s, 8, 0xFFFFFFFE); }},
        FatFault{"EntryPastTheSectors",
                 [](Bytes& s, const PageLayout& l) {
                   set_le32_at(s, 4 * link_entry(s), static_cast<std::uint32_t>(l.sectors));
                 }},
        FatFault{"EntryNamingItself",
                 [](Bytes& s, const PageLayout&) {
                   const std::size_t k = link_entry(s);
                   set_le32_at(s, 4 * k, static_cast<std::uint32_t>(k));
                 }},
        FatFault{"TwoEntriesOneNext",
                 [](Bytes& s, const PageLayout&) {
                   const std::size_t k = link_entry(s);
                   const std::uint32_t next = le32_at(s, 4 * k);
                   std::size_t other = link_entry(s, k + 1);
                   if (other == next) other = link_entry(s, other + 1);  // not a loop instead
                   set_le32_at(s, 4 * other, next);
                 }},
        FatFault{"ReservedMarker", [](Bytes& s, const PageLayout&) { set_le32_at(s, 4 * link_entry(s), 0xFFFFFFFB); }}),
    [](const ::testing::TestParamInfo<FatFault>& info) { return std::string(info.param.name); });

// The directory's sectors: their entries' types, colours and name lengths.
bool known_directory_sector(std::size_t at, const PageLayout& layout) {
  const std::size_t sector = at / layout.page_size;
  return sector > 0 && std::find(layout.directory_sectors.begin(), layout.directory_sectors.end(), sector - 1) !=
                           layout.directory_sectors.end();
}

class CompoundDirectory : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CompoundDirectory, HoldsTogetherWithTheRightCycleAndNotWithOneWrongByteOnItsEntries) {
  const std::size_t sector_size = GetParam();
  const Bytes file = plaintext::compound_file(58, 2 * CHUNK_SIZE, compound_shape(sector_size));
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  ASSERT_EQ(layout.directory_sectors, std::vector<std::uint32_t>{1});
  const Cycle cycle = model_cycle_of(79, 0);
  const std::vector<PageSample> sectors = whole_pages_in_chunk(file, 0, cycle, known_directory_sector);
  ASSERT_EQ(sectors.size(), 1U);
  const auto verdict = check_pages(sectors, cycle);
  EXPECT_TRUE(verdict.reason.empty()) << verdict.reason;
  EXPECT_EQ(verdict.checked, 1U);
  // Name lengths (low and high byte) and object types of the entries.
  for (const std::size_t position : {64U, 65U, 66U, 192U, 194U, 322U, 449U, 450U})
    for (const std::uint8_t error : {0x01, 0x80, 0xFF}) {
      Cycle wrong = cycle;
      wrong[position] ^= error;
      EXPECT_EQ(check_pages(sectors, wrong).reason, "a compound file's directory does not hold together with it")
          << "position " << position << " XOR " << int{error};
    }
}

INSTANTIATE_TEST_SUITE_P(Sectors, CompoundDirectory, ::testing::Values(std::size_t{512}, std::size_t{4096}),
                         [](const auto& info) { return "Sectors" + std::to_string(info.param); });

// Each fault of a directory entry, alone in a sound sector: the root
// (entry 0) and a stream (entry 1).
struct DirectoryFault {
  const char* name;
  std::size_t at;
  std::uint8_t value;
};
void PrintTo(const DirectoryFault& c, std::ostream* os) { *os << c.name; }

class CompoundDirectoryFault : public ::testing::TestWithParam<DirectoryFault> {};

TEST_P(CompoundDirectoryFault, BreaksTheSector) {
  const Bytes file = plaintext::compound_file(59, 2 * CHUNK_SIZE, compound_shape(512));
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  Bytes sector(file.begin() + 2 * 512, file.begin() + 3 * 512);
  ASSERT_EQ(read_directory_sector(sector, layout, 3), PageReading::sound);
  sector[GetParam().at] = GetParam().value;
  EXPECT_EQ(read_directory_sector(sector, layout, 3), PageReading::broken);
}

INSTANTIATE_TEST_SUITE_P(Faults, CompoundDirectoryFault,
                         ::testing::Values(DirectoryFault{"OddNameLength", 128 + 64, 13},
                                           DirectoryFault{"NameLongerThanItsField", 128 + 64, 66},
                                           DirectoryFault{"NameWithoutItsEnd", 128 + 14, 'x'},
                                           DirectoryFault{"UnknownObjectType", 128 + 66, 3},
                                           DirectoryFault{"RootSecond", 128 + 66, 5},
                                           DirectoryFault{"RootNotARoot", 66, 6},
                                           DirectoryFault{"ColourNeitherRedNorBlack", 128 + 67, 2},
                                           DirectoryFault{"UnusedEntryWithAnOddName", 3 * 128 + 64, 1}),
                         [](const ::testing::TestParamInfo<DirectoryFault>& info) {
                           return std::string(info.param.name);
                         });

TEST(CompoundDirectorySector, OnlyTheKnownOnesAreRead) {
  const Bytes file = plaintext::compound_file(60, 2 * CHUNK_SIZE, compound_shape(512));
  PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  Bytes sector(file.begin() + 2 * 512, file.begin() + 3 * 512);
  sector[66] = 7;
  EXPECT_EQ(read_directory_sector(sector, layout, 3), PageReading::broken);
  EXPECT_EQ(read_directory_sector(sector, layout, 4), PageReading::other);
  layout.directory_sectors.clear();
  EXPECT_EQ(read_directory_sector(sector, layout, 3), PageReading::other);
}

// A header that counts no DIFAT sector names none, whatever its first
// DIFAT field holds.
TEST(CompoundFatSector, ANamedDifatSectorCountsOnlyWhenTheHeaderCountsOne) {
  Bytes file = plaintext::compound_file(57, 2 * CHUNK_SIZE, compound_shape(512));
  set_le32_at(file, 0x44, 1);  // the directory's sector; the count stays 0
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  const Bytes first(file.begin() + 512, file.begin() + 1024);
  EXPECT_EQ(read_fat_sector(first, layout, 2), PageReading::sound);
  set_le32_at(file, 0x48, 1);
  EXPECT_EQ(read_fat_sector(first, page_layout(ByteView(file.data(), 1024), file.size()), 2), PageReading::broken);
}

TEST(CompoundFatSector, OtherSectorsAreNotRead) {
  const Bytes file = plaintext::compound_file(54, 2 * CHUNK_SIZE, compound_shape(512));
  const PageLayout layout = page_layout(ByteView(file.data(), 1024), file.size());
  ASSERT_FALSE(listed_fat_sector(5 * 512, layout));
  const Bytes garbage(512, 0x9C);  // not an entry valid
  EXPECT_EQ(read_fat_sector(garbage, layout, 5), PageReading::other);
  EXPECT_EQ(read_fat_sector(garbage, layout, layout.fat_sectors.at(3) + 2), PageReading::broken);
}

TEST(CompoundLayout, ListsTheAllocationTableAndBoundsItsEntries) {
  const Bytes file = plaintext::compound_file(55, 2 * CHUNK_SIZE, compound_shape(512));
  const PageLayout whole = page_layout(ByteView(file.data(), 1024), file.size());
  ASSERT_EQ(whole.fat_sectors.size(), 25U);  // 3199 sectors, 128 entries in each of the table's
  EXPECT_EQ(whole.fat_sectors[1], 128U);
  EXPECT_EQ(whole.sectors, 3199U);
  // A file cut short: entries may name only the sectors it still holds.
  EXPECT_EQ(page_layout(ByteView(file.data(), 1024), 1000 * 512 + 100).sectors, 1000U);
  // Unknown size: as many as the table describes.
  EXPECT_EQ(page_layout(ByteView(file.data(), 1024)).sectors, 25U * 128U);
  EXPECT_EQ(whole.fat_count, 25U);
  EXPECT_EQ(whole.difat_count, 0U);
  // Past 109 table sectors, the header lists the first 109 and the DIFAT
  // sectors the rest.
  const Bytes large = plaintext::compound_file(56, 8'300'000 / 512 * 512, compound_shape(512));
  const PageLayout more = page_layout(ByteView(large.data(), 1024), large.size());
  EXPECT_EQ(more.fat_sectors.size(), 109U);
  EXPECT_EQ(more.fat_count, 127U);
  EXPECT_EQ(more.first_difat, 2U);
  EXPECT_EQ(more.difat_count, 1U);
}

// A program of the generator with its image checksum set, as Windows' own
// files have it.
Bytes program_with_checksum(std::uint64_t seed, std::size_t size) {
  Bytes image = plaintext::program(seed, size);
  const std::size_t pe = image[0x3C] | (image[0x3D] << 8);
  const std::size_t field = pe + 24 + 64;
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < image.size(); at += 2) {
    if (at == field || at == field + 2) continue;
    sum += image[at] | (at + 1 < image.size() ? image[at + 1] << 8 : 0);
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  const auto checksum = static_cast<std::uint32_t>(((sum & 0xFFFF) + (sum >> 16)) + image.size());
  for (int i = 0; i < 4; ++i) image[field + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
  return image;
}

TEST(PeImageCheck, PassesARightImageAndNamesNoneForOtherFiles) {
  const Bytes image = program_with_checksum(5, 300000);
  const auto check = dadadev::detail::pe_image_check(image);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->passed);
  EXPECT_EQ(check->end, image.size());
  EXPECT_TRUE(dadadev::detail::pe_image_check(plaintext::program(6, 300000))->passed);  // no checksum set
  plaintext::ProgramShape elf;
  elf.format = plaintext::Executable::elf;
  EXPECT_FALSE(dadadev::detail::pe_image_check(plaintext::program(7, 300000, elf)));
}

// The image decrypted with a cycle one byte off, wherever that byte is:
// every 512th byte of the file changes, and the checksum with it.
TEST(PeImageCheck, CatchesOneWrongByteOfTheCycle) {
  const Bytes image = program_with_checksum(8, 600000);
  for (const std::size_t position : {0U, 2U, 64U, 131U, 300U, 511U})
    for (const std::uint8_t error : {0x01, 0x80, 0xFF}) {
      Bytes wrong = image;
      for (std::size_t at = position; at < wrong.size(); at += KEYSTREAM_PERIOD) wrong[at] ^= error;
      const auto check = dadadev::detail::pe_image_check(wrong);
      EXPECT_TRUE(!check || !check->passed) << "position " << position << " XOR " << int{error} << " not caught";
    }
}

TEST(PeImageCheck, AnImplausibleSectionTableFails) {
  Bytes image = plaintext::program(9, 300000);
  const std::size_t pe = image[0x3C] | (image[0x3D] << 8);
  Bytes no_sections = image;
  no_sections[pe + 6] = 0, no_sections[pe + 7] = 0;
  EXPECT_FALSE(dadadev::detail::pe_image_check(no_sections)->passed);
  Bytes odd_header = image;
  odd_header[pe + 20] ^= 0x08;  // the optional header's size
  EXPECT_FALSE(dadadev::detail::pe_image_check(odd_header)->passed);
  // Raw data past the file's end.
  const Bytes cut(image.begin(), image.end() - 100000);
  EXPECT_FALSE(dadadev::detail::pe_image_check(cut)->passed);
}

}  // namespace
