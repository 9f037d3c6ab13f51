// The catalogue this build carries: its layout is fixed whatever contents the
// build was given.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dadadev/catalogue.hpp"
#include "dadadev/keystream.hpp"

namespace {

struct Expected {
  std::string_view key;
  std::string_view path;
  std::uint64_t size;
};

constexpr Expected kStockFiles[] = {
    {"win11", "C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png", 1780},
    {"win11", "C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png", 797},
    {"win11", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools\\Registry Editor.lnk",
     1082},
    {"win11",
     "C:\\ProgramData\\Microsoft\\Crypto\\PCPKSP\\WindowsAIK\\234fd03d8437f9691bea38e0a3ce500202c3c603\\"
     "fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY",
     2991},
    {"win10", "C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png", 6053},
    {"win10", "C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png", 2392},
    {"win10", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools\\Registry Editor.lnk",
     1082},
};

TEST(BuiltInCatalogue, HoldsTheSevenStockFilesInSearchOrder) {
  std::vector<Expected> actual;
  for (const dadadev::CatalogueVersion& version : dadadev::KNOW_CLEARTEXTS)
    for (const dadadev::KnownCleartext& entry : version.entries) actual.push_back({version.key, entry.path, entry.size});
  ASSERT_EQ(actual.size(), std::size(kStockFiles));
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].key, kStockFiles[i].key) << "entry " << i;
    EXPECT_EQ(actual[i].path, kStockFiles[i].path) << "entry " << i;
    EXPECT_EQ(actual[i].size, kStockFiles[i].size) << "entry " << i;
  }
}

TEST(BuiltInCatalogue, EveryContentCarriedHasItsStockSizeAndProvesOneFullBlock) {
  for (const dadadev::CatalogueVersion& version : dadadev::KNOW_CLEARTEXTS) {
    for (const dadadev::KnownCleartext& entry : version.entries) {
      if (!entry.has_content()) continue;
      EXPECT_EQ(entry.content.size(), entry.size) << entry.path;
      EXPECT_GT(entry.content.size(), dadadev::KEYSTREAM_PERIOD) << entry.path;
      EXPECT_LT(entry.content.size(), dadadev::CHUNK_SIZE) << entry.path;
    }
  }
}

TEST(BuiltInCatalogue, TheNoteNamesExactlyTheEntriesWithoutContent) {
  const std::string note = dadadev::missing_content_note(dadadev::KNOW_CLEARTEXTS);
  bool any_missing = false;
  for (const dadadev::CatalogueVersion& version : dadadev::KNOW_CLEARTEXTS) {
    for (const dadadev::KnownCleartext& entry : version.entries) {
      const std::string line = std::string(version.key) + ": " + std::string(entry.path);
      EXPECT_EQ(note.find(line) != std::string::npos, !entry.has_content()) << line;
      any_missing = any_missing || !entry.has_content();
    }
  }
  EXPECT_EQ(note.empty(), !any_missing);
}

}  // namespace
