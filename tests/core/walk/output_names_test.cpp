// The names a recovery gives its outputs, and which names it takes for Krel's.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "output_names.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::detail::NativeString;

NativeString native(const char* ascii) { return fs::path(ascii).native(); }

struct NameCase {
  const char* name;
  const char* entry;
  const char* decrypted;
  const char* partial;
  const char* copy;
  const char* extension;
  const char* folder = "D";
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.entry; }

class OutputNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(OutputNames, FollowTheExtensionRule) {
  const NameCase& c = GetParam();
  const fs::path folder(c.folder);
  const auto names = dadadev::detail::output_names(folder, native(c.entry), std::string(".Krel").size());
  // Spelled as the path operator spells them, separators and all.
  EXPECT_EQ(names.file_path.native(), (folder / c.entry).native());
  EXPECT_EQ(names.file_path_decrypted.native(), (folder / c.decrypted).native());
  EXPECT_EQ(names.partial_path.native(), (folder / c.partial).native());
  EXPECT_EQ(names.copy_path.native(), (folder / c.copy).native());
  EXPECT_EQ(names.extension, native(c.extension));

  // Outputs elsewhere: only the encrypted file stays in its folder.
  const fs::path elsewhere = fs::path("out") / "sub";
  const auto moved = dadadev::detail::output_names(folder, native(c.entry), std::string(".Krel").size(), elsewhere);
  EXPECT_EQ(moved.file_path.native(), names.file_path.native());
  EXPECT_EQ(moved.file_path_decrypted.native(), (elsewhere / c.decrypted).native());
  EXPECT_EQ(moved.partial_path.native(), (elsewhere / c.partial).native());
  EXPECT_EQ(moved.copy_path.native(), (elsewhere / c.copy).native());
}

INSTANTIATE_TEST_SUITE_P(
    Suffix, OutputNames,
    ::testing::Values(
        NameCase{"Picture", "photo.png.Krel", "photo.png", "photo.png.partial-decrypted", "photo.already_cleartext.png",
                 ".png"},
        // The suffix is removed as spelled in the name, not as given.
        NameCase{"UpperCase", "Report.DOCX.KREL", "Report.DOCX", "Report.DOCX.partial-decrypted",
                 "Report.already_cleartext.DOCX", ".DOCX"},
        NameCase{"TwoExtensions", "archive.tar.gz.krel", "archive.tar.gz", "archive.tar.gz.partial-decrypted",
                 "archive.tar.already_cleartext.gz", ".gz"},
        NameCase{"NoExtension", "README.Krel", "README", "README.partial-decrypted", "README.already_cleartext", ""},
        // A leading dot starts no extension.
        NameCase{"DotFile", ".profile.Krel", ".profile", ".profile.partial-decrypted", ".profile.already_cleartext",
                 ""},
        NameCase{"OnlyDots", "...Krel", "..", "...partial-decrypted", "...already_cleartext", ""},
        NameCase{"DotsBeforeAName", "..cfg.Krel", "..cfg", "..cfg.partial-decrypted", "..cfg.already_cleartext", ""},
        NameCase{"TrailingDot", "name..Krel", "name.", "name..partial-decrypted", "name.already_cleartext.", "."},
        NameCase{"SuffixTwice", "notes.Krel.Krel", "notes.Krel", "notes.Krel.partial-decrypted",
                 "notes.already_cleartext.Krel", ".Krel"},
        // Dots in folder names never count.
        NameCase{"DotInFolder", "README.Krel", "README", "README.partial-decrypted", "README.already_cleartext", "",
                 "photos.old"},
        // Folders of every form the walk may give.
        NameCase{"NoFolder", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt", ""},
        NameCase{"FolderEndingInASeparator", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted",
                 "a.already_cleartext.txt", ".txt", "D/"},
        NameCase{"Root", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt", "/"},
        NameCase{"Parent", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt", "D/.."},
        NameCase{"Current", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt", "."}
#ifdef _WIN32
        ,
        NameCase{"DriveRelative", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt",
                 "C:"},
        NameCase{"DriveRoot", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt",
                 "C:\\"},
        NameCase{"Share", "a.txt.Krel", "a.txt", "a.txt.partial-decrypted", "a.already_cleartext.txt", ".txt",
                 "\\\\server\\share"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
  const char* name;
  const char* file_name;
  const char* suffix;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.file_name << " / " << c.suffix; }

class NameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(NameMatch, EndsWithTheSuffixInAnyCase) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(dadadev::detail::ends_with_suffix(native(c.file_name), dadadev::detail::native_suffix(c.suffix)),
            c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Suffix, NameMatch,
    ::testing::Values(MatchCase{"AsGiven", "a.png.Krel", ".Krel", true},
                      MatchCase{"Lower", "a.png.krel", ".Krel", true},
                      MatchCase{"Upper", "a.png.KREL", ".Krel", true},
                      MatchCase{"SuffixGivenInOtherCase", "a.png.Krel", ".KREL", true},
                      MatchCase{"NotAtTheEnd", "a.Krel.bak", ".Krel", false},
                      MatchCase{"WithoutItsDot", "aKrel", ".Krel", false},
                      MatchCase{"ShorterThanTheSuffix", "Krel", ".Krel", false},
                      MatchCase{"Empty", "", ".Krel", false},
                      MatchCase{"TheWholeName", ".krel", ".Krel", true},
                      MatchCase{"LongSuffix", "x.id-1A2B.[mail].KREL", ".id-1a2b.[mail].Krel", true},
                      MatchCase{"LongSuffixDiffers", "x.id-1A2C.[mail].KREL", ".id-1a2b.[mail].Krel", false},
                      MatchCase{"OwnEnding", "DATA.PARTIAL-DECRYPTED", ".partial-decrypted", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
