// One folder's listing, shared by the tree walk and the catalogue search: the
// kind of each entry, and which Windows reparse points are walked into.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "dadadev/path_text.hpp"
#include "directory_listing.hpp"
#include "test_helpers.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace {

namespace fs = std::filesystem;
using dadadev::detail::DirectoryListing;
using dadadev::detail::EntryKind;
using testing_support::TempDir;

std::string kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::folder: return "folder";
    case EntryKind::folder_link: return "folder_link";
    case EntryKind::file: return "file";
  }
  return "?";
}

// The listing as name -> kind, names in UTF-8.
std::map<std::string, std::string> kinds(const DirectoryListing& listing) {
  std::map<std::string, std::string> result;
  for (const auto& entry : listing.entries)
    result[testing_support::label(fs::path(entry.name))] = kind_name(entry.kind);
  return result;
}

// --- Windows reparse points, decided on any host ----------------------------

struct TagCase {
  const char* name;
  std::uint32_t tag;
  bool entered;
};

void PrintTo(const TagCase& tag_case, std::ostream* out) { *out << tag_case.name; }

class ReparseTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ReparseTag, OnlyNameSurrogatesAreNotEntered) {
  const TagCase& c = GetParam();
  EXPECT_EQ(dadadev::detail::enters_reparse_folder(c.tag), c.entered);
#ifdef _WIN32
  if (c.tag != 0) {
    EXPECT_EQ(dadadev::detail::enters_reparse_folder(c.tag), IsReparseTagNameSurrogate(c.tag) == 0)
        << "the decision agrees with the system's own test";
  }
#endif
}

TEST_P(ReparseTag, AReparsePointFolderIsAFolderUnlessANameSurrogate) {
  const TagCase& c = GetParam();
  constexpr std::uint32_t directory = 0x10, reparse_point = 0x400;
  EXPECT_EQ(dadadev::detail::windows_entry_kind(directory | reparse_point, c.tag),
            c.entered ? EntryKind::folder : EntryKind::folder_link);
  // Other attributes change nothing (read-only, hidden, system, offline,
  // recall on open or data access, as cloud placeholders carry them).
  constexpr std::uint32_t others = 0x1 | 0x2 | 0x4 | 0x1000 | 0x40000 | 0x400000;
  EXPECT_EQ(dadadev::detail::windows_entry_kind(directory | reparse_point | others, c.tag),
            c.entered ? EntryKind::folder : EntryKind::folder_link);
  // A reparse point that is not a folder (a link to a file, a cloud
  // placeholder file) is handled as a file.
  EXPECT_EQ(dadadev::detail::windows_entry_kind(reparse_point, c.tag), EntryKind::file);
  EXPECT_EQ(dadadev::detail::windows_entry_kind(reparse_point | 0x20, c.tag), EntryKind::file);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, ReparseTag,
    ::testing::Values(TagCase{"Symlink", 0xA000000C, false}, TagCase{"MountPoint", 0xA0000003, false},
                      TagCase{"LxSymlink", 0xA000001D, false}, TagCase{"Cloud", 0x9000001A, true},
                      TagCase{"Cloud6", 0x9000601A, true}, TagCase{"OneDrive", 0x80000021, true},
                      TagCase{"Dedup", 0x80000013, true}, TagCase{"Wof", 0x80000017, true},
                      TagCase{"Hsm", 0xC0000004, true}, TagCase{"ProjFs", 0x9000001C, true},
                      TagCase{"AppExecLink", 0x8000001B, true},
                      // Reserved, never a real tag: the system did not say
                      // (wine gives it for a Unix link to a folder).
                      TagCase{"Unreported", 0x00000000, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsEntryKind, AttributesAloneDecideWithoutAReparsePoint) {
  using dadadev::detail::windows_entry_kind;
  EXPECT_EQ(windows_entry_kind(0x10, 0), EntryKind::folder);
  EXPECT_EQ(windows_entry_kind(0x80, 0), EntryKind::file);  // FILE_ATTRIBUTE_NORMAL
  EXPECT_EQ(windows_entry_kind(0x20, 0), EntryKind::file);  // FILE_ATTRIBUTE_ARCHIVE
  // A tag left in a folder's entry that is no reparse point is no reason to pass it over.
  EXPECT_EQ(windows_entry_kind(0x10, 0xA000000C), EntryKind::folder);
}

// --- A real folder -------------------------------------------------------------

TEST(DirectoryListing, ListsFilesAndFoldersInTheFileSystemsOrder) {
  const TempDir dir;
  for (int i = 0; i < 20; ++i) {
    (void)dir.write("file" + std::to_string(i) + ".txt", testing_support::bytes_of("x"));
    fs::create_directory(dir / ("folder" + std::to_string(i)));
  }
  const DirectoryListing listing = dadadev::detail::list_directory(dir.path());
  EXPECT_FALSE(listing.error) << listing.error.message();
  std::vector<fs::path> expected_order;
  for (const auto& entry : fs::directory_iterator(dir.path())) expected_order.push_back(entry.path().filename());
  std::vector<fs::path> order;
  for (const auto& entry : listing.entries) {
    order.emplace_back(entry.name);
    const bool folder = entry.name.starts_with(fs::path("folder").native());
    EXPECT_EQ(entry.kind, folder ? EntryKind::folder : EntryKind::file) << testing_support::label(order.back());
  }
  EXPECT_EQ(order, expected_order) << "no sorting, no dot entries";
}

TEST(DirectoryListing, AnEmptyFolderListsNothingWithoutError) {
  const TempDir dir;
  const DirectoryListing listing = dadadev::detail::list_directory(dir.path());
  EXPECT_FALSE(listing.error);
  EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryListing, AMissingFolderGivesTheSystemsError) {
  const TempDir dir;
  const DirectoryListing listing = dadadev::detail::list_directory(dir / "absent");
  EXPECT_EQ(listing.error, std::errc::no_such_file_or_directory) << listing.error.message();
  EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryListing, AFileInPlaceOfTheFolderGivesAnError) {
  const TempDir dir;
  const fs::path file = dir.write("plain.txt", testing_support::bytes_of("x"));
  const DirectoryListing listing = dadadev::detail::list_directory(file);
  EXPECT_TRUE(listing.error);
  EXPECT_TRUE(listing.entries.empty());
}

TEST(DirectoryListing, NamesComeAsTheSystemSpellsThem) {
  const TempDir dir;
  const fs::path name = dadadev::path_from_utf8("履歴 Ünïcode.txt.Krel");
  (void)dir.write(name, testing_support::bytes_of("x"));
  const DirectoryListing listing = dadadev::detail::list_directory(dir.path());
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, name.native());
}

#ifdef _WIN32

// Needs a privilege or developer mode (wine makes them freely).
TEST(DirectoryListing, TellsALinkToAFolderFromAFolder) {
  const TempDir dir;
  fs::create_directory(dir / "folder");
  (void)dir.write("regular.txt", testing_support::bytes_of("x"));
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW((dir / "link-to-folder").c_str(), (dir / "folder").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
      !CreateSymbolicLinkW((dir / "link-to-file").c_str(), (dir / "regular.txt").c_str(), unprivileged))
    GTEST_SKIP() << "no symbolic links here: error " << GetLastError();
  // Some systems claim success without making one.
  for (const char* name : {"link-to-folder", "link-to-file"}) {
    const DWORD attributes = GetFileAttributesW((dir / name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      GTEST_SKIP() << "CreateSymbolicLinkW reported success but made no link";
  }
  const DirectoryListing listing = dadadev::detail::list_directory(dir.path());
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(kinds(listing), (std::map<std::string, std::string>{{"folder", "folder"},
                                                                {"regular.txt", "file"},
                                                                {"link-to-folder", "folder_link"},
                                                                {"link-to-file", "file"}}));
}

#else

TEST(DirectoryListing, TellsEveryKindOfEntry) {
  const TempDir dir;
  fs::create_directory(dir / "folder");
  (void)dir.write("regular.txt", testing_support::bytes_of("x"));
  fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_directory_symlink("folder", dir / "relative-link-to-folder");
  fs::create_symlink(dir / "regular.txt", dir / "link-to-file");
  fs::create_symlink(dir / "nothing-here", dir / "dangling-link");
  fs::create_symlink(dir / "link-to-folder", dir / "link-to-link-to-folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const DirectoryListing listing = dadadev::detail::list_directory(dir.path());
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(kinds(listing), (std::map<std::string, std::string>{{"folder", "folder"},
                                                                {"regular.txt", "file"},
                                                                {"link-to-folder", "folder_link"},
                                                                {"relative-link-to-folder", "folder_link"},
                                                                {"link-to-link-to-folder", "folder_link"},
                                                                {"link-to-file", "file"},
                                                                {"dangling-link", "file"},
                                                                {"fifo", "file"}}));
}

TEST(DirectoryListing, AFolderGivenAsALinkIsListed) {
  const TempDir dir;
  (void)dir.write("real/inside.txt", testing_support::bytes_of("x"));
  fs::create_directory_symlink(dir / "real", dir / "link");
  const DirectoryListing listing = dadadev::detail::list_directory(dir / "link");
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(kinds(listing), (std::map<std::string, std::string>{{"inside.txt", "file"}}));
}

#endif

}  // namespace
