// A tree listed once: the same folders and files, in the same order, as the
// walk that lists as it goes; and the walk over such a listing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_helpers.hpp"
#include "tree_listing.hpp"
#include "tree_walker.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using dadadev::detail::TreeListing;
using testing_support::TempDir;

using Visits = std::vector<std::pair<std::string, std::string>>;

TreeListing list_all(const fs::path& start) {
  return TreeListing::list(start, {{}, [](const fs::path::string_type&) { return true; }});
}

Visits listed_files(const TreeListing& listing) {
  Visits visits;
  for (const TreeListing::Folder& folder : listing.folders())
    folder.each_file([&](auto name, const dadadev::detail::ListedSize&) {
      visits.emplace_back(fs::path(folder.path).string(), fs::path(fs::path::string_type(name)).string());
      return true;
    });
  return visits;
}

Visits walked_files(const fs::path& start) {
  Visits visits;
  dadadev::detail::walk_tree(start, [&](const fs::path& directory, const fs::path& name) {
    visits.emplace_back(directory.string(), name.string());
    return true;
  });
  return visits;
}

// The walk over `listing`, a const one or one it consumes.
template <class Listing>
Visits walked_listing(Listing&& listing, std::vector<std::string>* unlisted = nullptr) {
  Visits visits;
  dadadev::detail::walk_listed_tree(
      std::forward<Listing>(listing),
      [&](const dadadev::detail::FolderRef& folder, const fs::path& name) {
        visits.emplace_back(folder->path().string(), name.string());
        return true;
      },
      [&](const fs::path& directory, const std::error_code&) {
        if (unlisted) unlisted->push_back(directory.string());
      });
  return visits;
}

// A tree of nested folders, some with files, some without, in no order.
void make_tree(const TempDir& dir) {
  for (const char* name : {"start/b.txt", "start/a.txt", "start/z/one.txt", "start/z/deep/er/two.txt",
                           "start/m/three.txt", "start/m/n/four.txt", "start/empty/nothing/x.bin"})
    dir.write(name, testing_support::bytes_of(name));
  fs::create_directories(dir / "start" / "hollow" / "inner");
}

TEST(TreeListing, HoldsTheFilesInTheOrderTheWalkVisitsThem) {
  const TempDir dir;
  make_tree(dir);
  const TreeListing listing = list_all(dir / "start");
  EXPECT_TRUE(listing.complete());
  EXPECT_EQ(listing.files_met(), 7u);
  EXPECT_EQ(listed_files(listing), walked_files(dir / "start"));
  EXPECT_EQ(walked_listing(listing), walked_files(dir / "start"));
}

// The walk that is the listing's last reader visits the same files and
// leaves the folders, with none of their files.
TEST(TreeListing, AWalkThatConsumesTheListingVisitsTheSameAndLetsGoOfItsFiles) {
  const TempDir dir;
  make_tree(dir);
  TreeListing listing = list_all(dir / "start");
  const TreeListing kept = listing;
  EXPECT_EQ(walked_listing(std::move(listing)), walked_files(dir / "start"));
  ASSERT_EQ(listing.folders().size(), kept.folders().size());  // NOLINT(bugprone-use-after-move): left in place
  for (std::size_t i = 0; i < kept.folders().size(); ++i) {
    EXPECT_EQ(listing.folders()[i].path, kept.folders()[i].path);
    EXPECT_TRUE(listing.folders()[i].names.empty());
    EXPECT_TRUE(listing.folders()[i].sizes.empty());
  }
  EXPECT_EQ(walked_listing(kept), walked_files(dir / "start"));
}

TEST(TreeListing, KeepsOnlyTheFilesItsFilterAcceptsAndTheFoldersOnTheirWay) {
  const TempDir dir;
  make_tree(dir);
  const TreeListing listing =
      TreeListing::list(dir / "start", {{}, [](const fs::path::string_type& name) { return fs::path(name) == "two.txt"; }});
  EXPECT_EQ(listing.files_met(), 7u);
  EXPECT_EQ(listed_files(listing), (Visits{{(dir / "start" / "z" / "deep" / "er").string(), "two.txt"}}));
  std::vector<std::string> paths;
  for (const TreeListing::Folder& folder : listing.folders()) paths.push_back(fs::path(folder.path).string());
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "start").string(), (dir / "start" / "z").string(),
                                             (dir / "start" / "z" / "deep").string(),
                                             (dir / "start" / "z" / "deep" / "er").string()}));
  EXPECT_EQ(walked_listing(listing), (Visits{{(dir / "start" / "z" / "deep" / "er").string(), "two.txt"}}));
}

TEST(TreeListing, StopsWhenTheCallerSaysSoAndIsThenIncomplete) {
  const TempDir dir;
  make_tree(dir);
  int calls = 0;
  const TreeListing listing = list_all(dir / "start");
  const TreeListing stopped = TreeListing::list(
      dir / "start", {{}, [](const fs::path::string_type&) { return true; }}, [&calls] { return ++calls < 3; });
  EXPECT_FALSE(stopped.complete());
  EXPECT_EQ(stopped.files_met(), 3u);
  const Visits all = listed_files(listing);
  EXPECT_EQ(listed_files(stopped), Visits(all.begin(), all.begin() + 2));
}

#ifndef _WIN32
TEST(TreeListing, ReadsSizesOfRegularFilesAndTellsLinksApart) {
  const TempDir dir;
  dir.write("start/data.bin", dadadev::Bytes(1234, 7));
  fs::create_symlink(dir / "start" / "data.bin", dir / "start" / "link.bin");
  fs::create_symlink(dir / "nowhere", dir / "start" / "dangling.bin");
  const TreeListing listing = list_all(dir / "start");
  ASSERT_EQ(listing.folders().size(), 1u);
  std::vector<std::tuple<std::string, std::uint64_t, bool, bool>> sizes;
  listing.folders()[0].each_file([&](auto name, const dadadev::detail::ListedSize& size) {
    sizes.emplace_back(fs::path(fs::path::string_type(name)).string(), size.bytes, size.regular, size.plain);
    return true;
  });
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::tuple<std::string, std::uint64_t, bool, bool>>{
                       {"dangling.bin", 0, false, false}, {"data.bin", 1234, true, true}, {"link.bin", 1234, true, false}}));
}

TEST(TreeListing, WalkOpensEachFolderAgainAndNeverGoesThroughALinkSwappedInSince) {
  const TempDir dir;
  make_tree(dir);
  dir.write("elsewhere/er/two.txt", testing_support::bytes_of("not below the start"));
  const TreeListing listing = list_all(dir / "start");
  fs::rename(dir / "start" / "z" / "deep", dir / "start" / "z" / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "start" / "z" / "deep");
  std::vector<std::string> unlisted;
  const Visits visits = walked_listing(listing, &unlisted);
  EXPECT_EQ(unlisted, (std::vector<std::string>{(dir / "start" / "z" / "deep").string()}));
  for (const auto& [folder, name] : visits) EXPECT_EQ(folder.find("deep"), std::string::npos) << folder;
  Visits expected = listed_files(listing);
  std::erase_if(expected, [](const auto& visit) { return visit.first.find("deep") != std::string::npos; });
  EXPECT_EQ(visits, expected);
}

// Visits as lines, to pass them out of a child process.
std::string visit_lines(const Visits& visits) {
  std::string text;
  for (const auto& [folder, name] : visits) text += folder + " | " + name + "\n";
  return text;
}

TEST(TreeListing, AFolderThatCannotBeListedIsToldToTheWalkInItsPlace) {
  const TempDir dir;
  make_tree(dir);
  // The tree is nobody's, so that nobody can take the listing right away
  // and give it back before the walk; root would list any folder.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  fs::permissions(dir.path(), fs::perms::owner_all);
  const fs::path m = dir / "start" / "m";
  std::string report;
  ASSERT_TRUE(testing_support::in_child(
      [&] {
        testing_support::become_nobody();
        fs::permissions(m, fs::perms::owner_write | fs::perms::owner_exec);
        const TreeListing listing = list_all(dir / "start");
        fs::permissions(m, fs::perms::owner_all);
        std::vector<std::string> unlisted;
        const Visits visits = walked_listing(listing, &unlisted);
        Visits expected = walked_files(dir / "start");
        const auto below_m = [&](const auto& visit) { return visit.first.rfind(m.string(), 0) == 0; };
        // The folder reads again: only the listing keeps the walk out of it.
        std::string text = std::any_of(expected.begin(), expected.end(), below_m) ? "" : "m still unreadable\n";
        std::erase_if(expected, below_m);
        for (const std::string& folder : unlisted) text += "unlisted " + folder + "\n";
        return text + "walked\n" + visit_lines(visits) + "expected\n" + visit_lines(expected);
      },
      report));
  const std::size_t walked = report.find("walked\n"), expected = report.find("expected\n");
  ASSERT_NE(expected, std::string::npos) << report;
  EXPECT_EQ(report.substr(0, walked), "unlisted " + m.string() + "\n");
  EXPECT_EQ(report.substr(walked + 7, expected - walked - 7), report.substr(expected + 9));
  EXPECT_NE(report.find(" | one.txt\n", expected), std::string::npos) << report;
}
#endif

}  // namespace
