// A run's progress as the front ends show it: the line and the share done.

#include "dadadev/progress_text.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using dadadev::ProgressText;
using dadadev::RecoveryProgress;
using dadadev::RunStage;

RecoveryProgress stage(RunStage step) {
  RecoveryProgress progress;
  progress.stage = step;
  return progress;
}

RecoveryProgress walk(std::uint64_t files_done, std::uint64_t bytes_done, std::uint64_t files, std::uint64_t bytes) {
  RecoveryProgress progress = stage(RunStage::walking);
  progress.total = {files, bytes, 0};
  progress.done = {files_done, bytes_done};
  return progress;
}

RecoveryProgress inferring(std::uint64_t bytes_done, std::uint64_t bytes_total) {
  RecoveryProgress progress = stage(RunStage::inferring);
  progress.inferring = dadadev::InferenceProgress{3, 10, bytes_done, bytes_total, 1};
  return progress;
}

TEST(ProgressText, NothingBeforeTheFirstReport) {
  const ProgressText text;
  EXPECT_EQ(text.line(), "");
  EXPECT_FALSE(text.fraction());
}

TEST(ProgressText, EachStepHasItsLineAndShare) {
  ProgressText text;
  text.update(stage(RunStage::deriving_pairs));
  EXPECT_EQ(text.line(), "Deriving the keystream from the known pairs...");
  EXPECT_FALSE(text.fraction());

  RecoveryProgress searching = stage(RunStage::searching_references);
  searching.searching = dadadev::ReferenceSearchProgress{42};
  text.update(searching);
  EXPECT_EQ(text.line(), "Searching the reference folders: 42 files listed");
  EXPECT_FALSE(text.fraction()) << "a listing has no known end";

  text.update(inferring(1024, 4096));
  EXPECT_EQ(text.line(), "Inferring the keystream: chunk 1, 3 files, 1.0 KiB of 4.0 KiB");
  EXPECT_DOUBLE_EQ(text.fraction().value_or(-1), 0.25);

  text.update(stage(RunStage::counting));
  EXPECT_EQ(text.line(), "Counting the encrypted files...");
  EXPECT_FALSE(text.fraction()) << "the inference's share is not the count's";

  text.update(walk(2, 3 * 512 * 1024, 5, 3 * 1024 * 1024));
  EXPECT_EQ(text.line(), "2/5 files, 1.5 MiB of 3.0 MiB") << "no rate in the walk's first second";
  EXPECT_DOUBLE_EQ(text.fraction().value_or(-1), 0.5);

  text.update(walk(1, 0, 4, 0));
  EXPECT_DOUBLE_EQ(text.fraction().value_or(-1), 0.25) << "empty files count by number";
  text.update(walk(3, 0, 4, 0));
  text.update(stage(RunStage::finishing));
  EXPECT_EQ(text.line(), "3/4 files, 0 B of 0 B") << "the end of the walk keeps its figures";
  EXPECT_DOUBLE_EQ(text.fraction().value_or(-1), 0.75);
  text.update(walk(0, 0, 0, 0));
  EXPECT_DOUBLE_EQ(text.fraction().value_or(-1), 1.0) << "nothing to do is done";
}

// A long inference pass must not dilute the walk's rate: the clock starts
// with the walk's first report.
TEST(ProgressText, TheRateCountsTheWalksTimeAlone) {
  ProgressText text;
  text.update(inferring(0, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  text.update(walk(1, 1024 * 1024, 4, 4 * 1024 * 1024));
  EXPECT_EQ(text.line(), "1/4 files, 1.0 MiB of 4.0 MiB");

  ProgressText walk_only;
  walk_only.update(walk(1, 1024 * 1024, 4, 4 * 1024 * 1024));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string line = walk_only.line();
  EXPECT_EQ(line.rfind("1/4 files, 1.0 MiB of 4.0 MiB, ", 0), 0u) << line;
  EXPECT_NE(line.find("/s, "), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 5), " left") << line;
}

struct DurationCase {
  double seconds;
  const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationText, MinutesAndSecondsThenHoursAndMinutes) {
  EXPECT_EQ(dadadev::duration_text(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Durations, DurationText,
                         ::testing::Values(DurationCase{0, "0m00s"}, DurationCase{4.6, "0m05s"},
                                           DurationCase{3599.4, "59m59s"}, DurationCase{3600, "1h00m"},
                                           DurationCase{7385, "2h03m"}, DurationCase{99 * 3600.0, "over 99h"},
                                           DurationCase{1e300, "over 99h"}));

}  // namespace
