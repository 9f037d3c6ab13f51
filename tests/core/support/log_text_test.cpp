// Names in the log: what could forge a line or drive a terminal is escaped,
// and the escaped text reads back to one name only.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "dadadev/path_text.hpp"

namespace {

using namespace std::string_view_literals;

struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view shown;
};

void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }

class EscapeForLog : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeForLog, ShowsTheTextEscaped) { EXPECT_EQ(dadadev::escape_for_log(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, EscapeForLog,
    ::testing::Values(
        EscapeCase{"PlainAsciiStays", "report 2024 (final).docx", "report 2024 (final).docx"},
        EscapeCase{"ValidUtf8Stays", "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x84.txt",
                   "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x84.txt"},
        EscapeCase{"LineBreaksAndTab", "a\nFound encrypted file: b\r\tc", "a\\nFound encrypted file: b\\r\\tc"},
        EscapeCase{"OtherC0AndDel", "\x1b[31mred\x07\x7f"sv, "\\x1b[31mred\\x07\\x7f"},
        EscapeCase{"NulInsideText", "a\0b"sv, "a\\x00b"},
        EscapeCase{"C1Controls", "x\xC2\x85y\xC2\x9B" "2J", "x\\u0085y\\u009b2J"},
        EscapeCase{"LineSeparatorsAndBidiOverride", "a\xE2\x80\xA8" "b\xE2\x80\xAE" "fdp.exe\xE2\x81\xA6",
                   "a\\u2028b\\u202efdp.exe\\u2066"},
        EscapeCase{"InvalidBytes", "bad\xFF\xFE.txt", "bad\\xff\\xfe.txt"},
        EscapeCase{"TruncatedSequenceAtTheEnd", "end\xE6\x97", "end\\xe6\\x97"},
        EscapeCase{"OverlongForm", "\xC0\xAF", "\\xc0\\xaf"},
        EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        EscapeCase{"BeyondUnicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        EscapeCase{"ContinuationByteAlone", "a\x80" "b", "a\\x80b"},
#ifdef _WIN32
        // A separator there, never part of a name.
        EscapeCase{"BackslashStaysOnWindows", "C:\\Users\\ana", "C:\\Users\\ana"}
#else
        // Legal in a name: doubled, so that "a\n" (two characters) never
        // reads as a line break.
        EscapeCase{"BackslashIsDoubled", "a\\nb\\x41", "a\\\\nb\\\\x41"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
TEST(PathToLog, ALoneSurrogateIsShownAsItsCodeUnit) {
  const std::filesystem::path path(std::wstring(L"a") + wchar_t(0xD800) + L"b\x00E9.txt");
  EXPECT_EQ(dadadev::path_to_log(path), "a\\ud800b\xC3\xA9.txt");
}
#else
TEST(PathToLog, EscapesTheBytesOfTheName) {
  const std::filesystem::path path("/tmp/x\ny/\xFF\x1b.txt");
  EXPECT_EQ(dadadev::path_to_log(path), "/tmp/x\\ny/\\xff\\x1b.txt");
  // The report's form is left alone.
  EXPECT_EQ(dadadev::path_to_utf8(path), "/tmp/x\ny/\xFF\x1b.txt");
}
#endif

}  // namespace
