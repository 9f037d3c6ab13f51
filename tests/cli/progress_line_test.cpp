// The live progress line of `dadadev recover`.

#include "progress_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using dadadev::human_bytes;
using dadadev::cli::ProgressLine;

TEST(ProgressLine, ShowsFilesAndBytesOfTheTotalAndClearsExactlyWhatItDrew) {
  std::ostringstream terminal;
  constexpr dadadev::WalkTotals total{5, 3 * 1024 * 1024};
  ProgressLine line(terminal);
  line.update({dadadev::RunStage::walking, total, {2, 1024 * 1024 + 512 * 1024}, {}, {}});
  const std::string drawn = terminal.str();
  ASSERT_THAT(drawn, ::testing::StartsWith("\r2/5 files, 1.5 MiB of 3.0 MiB"));
  EXPECT_EQ(drawn.find('\n'), std::string::npos) << "the line is redrawn in place, never scrolled";

  terminal.str("");
  line.clear();
  std::string blank(drawn.size() - 1, ' ');
  blank.insert(blank.begin(), '\r');
  blank.push_back('\r');
  EXPECT_EQ(terminal.str(), blank);

  terminal.str("");
  line.clear();
  EXPECT_EQ(terminal.str(), "") << "nothing left to clear";

  line.update({dadadev::RunStage::walking, total, {3, 2 * 1024 * 1024}, {}, {}});
  EXPECT_THAT(terminal.str(), ::testing::StartsWith("\r3/5 files, 2.0 MiB of 3.0 MiB"))
      << "after a clear the next update draws again at once";
}

TEST(ProgressLine, ByteCountsChangeUnitAtEachPowerOf1024) {
  EXPECT_EQ(human_bytes(0), "0 B");
  EXPECT_EQ(human_bytes(1023), "1023 B");
  EXPECT_EQ(human_bytes(1024), "1.0 KiB");
  EXPECT_EQ(human_bytes(1.5 * 1024 * 1024 * 1024), "1.5 GiB");
  EXPECT_EQ(human_bytes(2048.0 * 1024 * 1024 * 1024 * 1024), "2048.0 TiB") << "the largest unit goes on counting";
}

}  // namespace
