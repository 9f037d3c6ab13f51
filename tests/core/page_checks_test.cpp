// Paged files: their layout read from the first bytes, and the structure
// check of their pages that rejects a cycle with a wrong byte.

#include "page_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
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
