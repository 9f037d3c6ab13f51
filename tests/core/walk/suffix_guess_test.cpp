#include "suffix_guess.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dadadev/path_text.hpp"

namespace {

using dadadev::detail::NativeString;

NativeString native(const std::string& text) { return dadadev::path_from_utf8(text).native(); }

struct SuffixCase {
  const char* what;
  std::vector<std::string> names;
  std::string suffix;
};

class SuffixGuessTest : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(SuffixGuessTest, FindsTheEndingKrelAppended) {
  dadadev::detail::SuffixGuess guess;
  for (const std::string& name : GetParam().names) {
    ASSERT_TRUE(dadadev::detail::ends_with_krel(native(name))) << name;
    guess.add(native(name));
  }
  EXPECT_EQ(dadadev::path_to_utf8(std::filesystem::path(guess.suffix())), GetParam().suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SuffixGuessTest,
    ::testing::Values(
        SuffixCase{"plain", {"a.docx.Krel", "b.png.Krel", "notes.txt.Krel"}, ".Krel"},
        SuffixCase{"a marker before it", {"a.docx.x7.Krel", "b.png.x7.Krel", "README.x7.Krel"}, ".x7.Krel"},
        SuffixCase{"letter case varies, the first name's spelling",
                   {"a.docx.x7.Krel", "b.png.X7.KREL", "c.txt.x7.krel"},
                   ".x7.Krel"},
        SuffixCase{"the same extension everywhere is not taken",
                   {"a.jpg.x7.Krel", "b.jpg.x7.Krel", "holiday.jpg.x7.Krel"},
                   ".x7.Krel"},
        SuffixCase{"one file: nothing but .Krel is sure", {"README.x7.Krel"}, ".Krel"},
        SuffixCase{"one file with an extension", {"report.docx.x7.Krel"}, ".x7.Krel"},
        SuffixCase{"shared letters before a dot do not count", {"data.x7.Krel", "meta.x7.Krel"}, ".Krel"},
        SuffixCase{"a name that is only the ending leaves its neighbours a name",
                   {"a.txt.id-42.Krel", "b.pdf.id-42.Krel", "c.id-42.Krel"},
                   ".id-42.Krel"},
        SuffixCase{"non-ASCII marker", {"a.txt.\xC3\xA9t\xC3\xA9.Krel", "b.pdf.\xC3\xA9t\xC3\xA9.Krel"},
                   ".\xC3\xA9t\xC3\xA9.Krel"}),
    [](const ::testing::TestParamInfo<SuffixCase>& info) { return "case" + std::to_string(info.index); });

TEST(SuffixGuess, NoNameNoSuffix) { EXPECT_TRUE(dadadev::detail::SuffixGuess().suffix().empty()); }

TEST(SuffixGuess, OnlyNamesEndingInKrelWithSomethingBeforeIt) {
  EXPECT_TRUE(dadadev::detail::ends_with_krel(native("x.KrEl")));
  EXPECT_FALSE(dadadev::detail::ends_with_krel(native(".krel")));
  EXPECT_FALSE(dadadev::detail::ends_with_krel(native("a.krel.bak")));
  EXPECT_FALSE(dadadev::detail::ends_with_krel(native("a.krel2")));
}

}  // namespace
