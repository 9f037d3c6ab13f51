// The texts the front ends show about the library.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "dadadev/dadadev.hpp"

namespace {

// Line by line, as the user must see it.
const std::vector<std::string_view> kDisclaimerLines = {
    "No guarantees are made regarding its effectiveness in recovering encrypted data or the completeness of",
    "decryption results. Using this tool may result in permanent data loss, system instability, or other",
    "unintended consequences. You assume all responsibility and risk for its use. This tool should not be",
    "used to circumvent legal obligations, and no endorsement of illegal activity is intended. Always",
    "consult cybersecurity professionals before attempting remediation and ensure you have secure backups.",
    "The developers and distributors of this tool are not liable for any damages, losses, or legal",
    "consequences arising from its use.",
};

TEST(Metadata, Version) { EXPECT_EQ(dadadev::version, "1.0.4"); }

TEST(Metadata, DisclaimerIsExactlyTheSevenLinesBetweenLineBreaks) {
  std::string expected = "\n";
  for (const std::string_view line : kDisclaimerLines) expected.append(line).append("\n");
  EXPECT_EQ(dadadev::disclaimer, expected);
  EXPECT_EQ(dadadev::disclaimer.size(), 633u);
}

// The displays reproduce the text as it is, so its shape matters on its own:
// a leading line break, seven lines each ended by one, nothing else.
TEST(Metadata, DisclaimerShape) {
  const std::string_view text = dadadev::disclaimer;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  for (const char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "not plain ASCII: " << int{c};

  std::vector<std::string_view> lines;
  for (std::size_t from = 1; from < text.size();) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    ASSERT_FALSE(lines[i].empty());
    EXPECT_NE(lines[i].back(), ' ');
    EXPECT_NE(lines[i].front(), ' ');
    if (i < 6) {
      EXPECT_GE(lines[i].size(), 93u);
      EXPECT_LE(lines[i].size(), 102u);
    }
  }
  EXPECT_EQ(lines.back().size(), 34u);
}

TEST(Metadata, MadeByIsOneLineOfText) {
  const std::string_view made_by = dadadev::made_by;
  ASSERT_FALSE(made_by.empty());
  EXPECT_EQ(made_by.find_first_of("\r\n"), std::string_view::npos);
  EXPECT_NE(made_by.front(), ' ');
  EXPECT_NE(made_by.back(), ' ');
}

}  // namespace
