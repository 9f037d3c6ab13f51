// ASCII letter case: only A-Z and a-z are ever touched, whatever the code
// unit, so names in UTF-8 or UTF-16 compare as the walk expects.

#include "dadadev/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct CaseCompare {
  const char* name;
  std::string_view a;
  std::string_view b;
  bool equal;  // ASCII letter case aside
};

void PrintTo(const CaseCompare& c, std::ostream* out) { *out << c.name; }

class AsciiNoCase : public ::testing::TestWithParam<CaseCompare> {};

TEST_P(AsciiNoCase, ComparesOnlyAsciiLettersWithoutCase) {
  const CaseCompare& c = GetParam();
  EXPECT_EQ(dadadev::equal_ascii_nocase(c.a, c.b), c.equal);
  EXPECT_EQ(dadadev::equal_ascii_nocase(c.b, c.a), c.equal);
  // Equal texts are equal once lowered, and lowering never changes a length.
  EXPECT_EQ(dadadev::lower_ascii(c.a) == dadadev::lower_ascii(c.b), c.equal);
  EXPECT_EQ(dadadev::lower_ascii(c.a).size(), c.a.size());
  // A text ends with another of its own length exactly when they are equal.
  EXPECT_EQ(dadadev::ends_with_ascii_nocase(c.a, c.b), c.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AsciiNoCase,
    ::testing::Values(CaseCompare{"SameText", "photo.jpg", "photo.jpg", true},
                      CaseCompare{"EveryLetterBothWays", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz",
                                  true},
                      CaseCompare{"MixedCase", ".Krel", ".kREL", true},
                      CaseCompare{"Empty", "", "", true},
                      CaseCompare{"DigitsAndSignsStay", "a1-_.~", "A1-_.~", true},
                      // Neighbours of the letters in the ASCII table are not letters.
                      CaseCompare{"AtSignIsNotBacktick", "@", "`", false},
                      CaseCompare{"BracketIsNotBrace", "[", "{", false},
                      CaseCompare{"CaretIsNotTilde", "^", "~", false},
                      CaseCompare{"LongerText", "name.krel", "name.krelx", false},
                      CaseCompare{"AnotherLetter", "file.txt", "file.tXs", false},
                      // UTF-8 letters keep their case: É is not é, whatever the locale.
                      CaseCompare{"Utf8CapitalStays", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
                      CaseCompare{"Utf8BytesCompareExactly", "\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9", true},
                      CaseCompare{"HighBytesAreNotFoldedBy32", "\xC1", "\xE1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsciiLower, LowersCapitalsAndLeavesTheRest) {
  EXPECT_EQ(dadadev::lower_ascii("Report.DOCX"), "report.docx");
  EXPECT_EQ(dadadev::lower_ascii("\xC3\x89T\xC3\x89.PDF"), "\xC3\x89t\xC3\x89.pdf");
  std::string name = "FOLDER/Name.TXT";
  dadadev::lower_ascii_in_place(name, 7);
  EXPECT_EQ(name, "FOLDER/name.txt");
}

struct Ending {
  const char* name;
  std::wstring_view text;
  std::string_view ending;
  bool ends;
};

void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }

class WideEnding : public ::testing::TestWithParam<Ending> {};

// A name of the host's wide characters against an ASCII ending, as the
// suffix is checked on Windows.
TEST_P(WideEnding, TellsTheEndingLetterCaseAside) {
  const Ending& c = GetParam();
  EXPECT_EQ(dadadev::ends_with_ascii_nocase(c.text, c.ending), c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    Names, WideEnding,
    ::testing::Values(Ending{"Lower", L"a.krel", ".krel", true}, Ending{"Upper", L"A.KREL", ".krel", true},
                      Ending{"OnlyTheEnding", L".Krel", ".krel", true},
                      Ending{"NonAsciiStem", L"\u00C9cole.KreL", ".krel", true},
                      Ending{"Shorter", L"krel", ".krel", false}, Ending{"NotAtTheEnd", L"a.krel.txt", ".krel", false},
                      // Wide letters outside ASCII never fold into ASCII ones.
                      Ending{"FullwidthLetters", L"a.\uFF2Brel", ".krel", false},
                      Ending{"DotlessI", L"a.kr\u0130l", ".kril", false},
                      // A wide unit whose low byte is an ASCII capital is no capital.
                      Ending{"WideUnitWithAsciiLowByte", L"a.\u014Brel", ".krel", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AsciiLetter, KnowsOnlyTheFiftyTwoLetters) {
  int letters = 0;
  for (int c = 0; c < 256; ++c) letters += dadadev::is_ascii_letter(static_cast<unsigned char>(c)) ? 1 : 0;
  EXPECT_EQ(letters, 52);
  EXPECT_TRUE(dadadev::is_ascii_letter('z'));
  EXPECT_TRUE(dadadev::is_ascii_letter('A'));
  EXPECT_FALSE(dadadev::is_ascii_letter('@'));
  EXPECT_FALSE(dadadev::is_ascii_letter(static_cast<char>(0xE9)));
  EXPECT_FALSE(dadadev::is_ascii_letter(L'\u00E9'));
}

}  // namespace
