// The listing side of the reference search: which files below a reference
// folder are tried as the cleartext of an encrypted file.

#include "reference_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::LogCallback;
using dadadev::detail::find_reference_pairs;
using dadadev::detail::ReferenceCandidates;
using dadadev::detail::ReferenceListing;
using dadadev::detail::ReferencePair;
using testing_support::TempDir;

struct Found {
  ReferenceCandidates candidates;
  std::vector<std::string> log;
};

Found search(const fs::path& start, const fs::path& reference, const ReferenceListing& hooks = {},
             const std::string& suffix = "") {
  Found found;
  const LogCallback callback = [&found](std::string_view line) { found.log.emplace_back(line); };
  const fs::path references[] = {reference};
  found.candidates = find_reference_pairs(start, dadadev::path_from_utf8(suffix).native(), references,
                                          dadadev::detail::LogForwarder(callback), hooks);
  return found;
}

// "cleartext <- encrypted", relative to the test folder, in the order found.
std::vector<std::string> pairs_of(const ReferenceCandidates& found, const fs::path& root) {
  std::vector<std::string> pairs;
  for (const ReferencePair& pair : found.pairs)
    pairs.push_back(pair.cleartext.lexically_relative(root).generic_string() + " <- " +
                    pair.encrypted.lexically_relative(root).generic_string());
  return pairs;
}

TEST(ReferenceSearch, NameAndExactSizeWithTheSuffixReadOffTheNamesLongestFirst) {
  TempDir dir;
  dir.write("infected/Docs/report.docx.x7.Krel", krelgen::random_bytes(1, 3000));
  dir.write("infected/Docs/budget.xlsx.x7.KREL", krelgen::random_bytes(2, 5000));
  dir.write("infected/tiny.txt.x7.Krel", krelgen::random_bytes(3, 1023));
  dir.write("infected/setup.exe", krelgen::random_bytes(4, 9000));  // not encrypted
  dir.write("backup/elsewhere/report.docx", krelgen::random_bytes(5, 3000));
  dir.write("backup/Docs/report.docx", krelgen::random_bytes(6, 3000));
  dir.write("backup/budget.xlsx", krelgen::random_bytes(7, 5000));
  dir.write("backup/Docs/budget.xlsx.old", krelgen::random_bytes(8, 5000));
  dir.write("backup/report.docx.x7", krelgen::random_bytes(9, 3000));
  dir.write("backup/tiny.txt", krelgen::random_bytes(10, 1023));
  dir.write("backup/setup.exe", krelgen::random_bytes(11, 9000));
  dir.write("backup/old/report.docx", krelgen::random_bytes(12, 3001));

  const Found found = search(dir / "infected", dir / "backup");
  EXPECT_EQ(dadadev::path_to_utf8(fs::path(found.candidates.suffix)), ".x7.Krel");
  EXPECT_EQ(found.candidates.encrypted_files, 3U);
  EXPECT_EQ(found.candidates.longest_encrypted, 5000U);
  EXPECT_THAT(pairs_of(found.candidates, dir.path()),
              ::testing::ElementsAre("backup/budget.xlsx <- infected/Docs/budget.xlsx.x7.KREL",
                                     "backup/Docs/report.docx <- infected/Docs/report.docx.x7.Krel",
                                     "backup/elsewhere/report.docx <- infected/Docs/report.docx.x7.Krel"))
      << "longest first; of one size, the file at the same place first; a file under 1 KiB proves nothing";
  EXPECT_TRUE(found.candidates.pairs[1].same_place);
  EXPECT_FALSE(found.candidates.pairs[2].same_place);
  EXPECT_TRUE(found.log.empty());
}

TEST(ReferenceSearch, AGivenSuffixIsTheOneLookedFor) {
  TempDir dir;
  dir.write("infected/report.docx.x7.Krel", krelgen::random_bytes(1, 3000));
  dir.write("backup/report.docx.x7", krelgen::random_bytes(2, 3000));
  dir.write("backup/report.docx", krelgen::random_bytes(3, 3000));
  const Found found = search(dir / "infected", dir / "backup", {}, ".Krel");
  EXPECT_THAT(pairs_of(found.candidates, dir.path()),
              ::testing::ElementsAre("backup/report.docx.x7 <- infected/report.docx.x7.Krel"));
}

TEST(ReferenceSearch, NamesDifferingInLetterCaseAreOneNameOnlyWhereTheFileSystemSaysSo) {
  TempDir dir;
  dir.write("infected/Report.DOCX.Krel", krelgen::random_bytes(1, 3000));
  dir.write("backup/report.docx", krelgen::random_bytes(2, 3000));
  const Found found = search(dir / "infected", dir / "backup");
#ifdef _WIN32
  EXPECT_EQ(found.candidates.pairs.size(), 1U);
#else
  EXPECT_TRUE(found.candidates.pairs.empty());
#endif
}

TEST(ReferenceSearch, LinksBelowTheReferenceFolderAreNotFollowed) {
  TempDir dir;
  dir.write("infected/Docs/report.docx.Krel", krelgen::random_bytes(1, 3000));
  dir.write("infected/Media/clip.mp4.Krel", krelgen::random_bytes(2, 4000));
  const fs::path report = dir.write("clean/report.docx", krelgen::random_bytes(3, 3000));
  dir.write("clean/Media/clip.mp4", krelgen::random_bytes(4, 4000));
  fs::create_directories(dir / "backup" / "Docs");
  std::error_code error;
  fs::create_symlink(report, dir / "backup" / "Docs" / "report.docx", error);
  if (!error) fs::create_directory_symlink(dir / "clean" / "Media", dir / "backup" / "Media", error);
  if (error) GTEST_SKIP() << "symbolic links cannot be created here: " << error.message();

  const Found found = search(dir / "infected", dir / "backup");
  EXPECT_EQ(found.candidates.encrypted_files, 2U);
  EXPECT_TRUE(found.candidates.pairs.empty()) << ::testing::PrintToString(pairs_of(found.candidates, dir.path()));
}

TEST(ReferenceSearch, TellsHowFarTheListingGotAndStopsWhenCancelled) {
  TempDir dir;
  dir.write("infected/report.docx.Krel", krelgen::random_bytes(1, 3000));
  for (int i = 0; i < 2500; ++i) dir.write("backup/filler" + std::to_string(i), {});
  dir.write("backup/report.docx", krelgen::random_bytes(2, 3000));

  std::vector<std::uint64_t> told;
  ReferenceListing hooks;
  hooks.listed = [&told](std::uint64_t listed) { told.push_back(listed); };
  const Found whole = search(dir / "infected", dir / "backup", hooks);
  EXPECT_EQ(whole.candidates.pairs.size(), 1U);
  EXPECT_THAT(told, ::testing::ElementsAre(1024, 2048)) << "2,502 entries listed, told every 1,024";

  told.clear();
  hooks.cancel = [] { return true; };
  (void)search(dir / "infected", dir / "backup", hooks);
  EXPECT_THAT(told, ::testing::ElementsAre(1024)) << "the listing stops at the first look at the token";
}

}  // namespace
