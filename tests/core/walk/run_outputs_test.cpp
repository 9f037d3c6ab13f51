// The outputs a run remembers: each identity gives back the very file it was
// written for, whatever the other identities, folders and names around it.

#include "run_outputs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dadadev::detail::FileIdentity;
using dadadev::detail::RunOutputs;

FileIdentity identity(std::uint64_t index) { return {7, 0, index}; }

// FOLDER<folder_number>/<number>.Krel
fs::path numbered(const std::string& folder, std::uint64_t folder_number, std::uint64_t number) {
  std::string name = std::to_string(number);
  name += ".Krel";
  return fs::path(folder + std::to_string(folder_number)) / name;
}

TEST(RunOutputs, KnowsNothingBeforeAnOutputIsAdded) {
  const RunOutputs outputs;
  EXPECT_FALSE(outputs.writer_of(identity(1)));
}

// Paths come back exactly as given, in folders met in turn, met again after
// another, and with no folder at all.
TEST(RunOutputs, GivesBackEachWriterExactly) {
  const std::vector<fs::path> files = {
      fs::path("start") / "a.txt.Krel",
      fs::path("start") / "b.txt.Krel",
      fs::path("start") / "sub" / "a.txt.Krel",
      fs::path("start") / "c.txt.Krel",
      "bare.txt.Krel",
      fs::path("start") / "sub" / "line\nbreak\x1b[31m.txt.Krel",
      fs::path(u8"start") / fs::path(u8"f\u00f6lder") / fs::path(u8"\u65e5\u672c.txt.Krel"),
      fs::path("start") / "b.txt.Krel",
  };
  RunOutputs outputs;
  for (std::size_t i = 0; i < files.size(); ++i) outputs.add(identity(100 + i), files[i]);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::optional<fs::path> writer = outputs.writer_of(identity(100 + i));
    ASSERT_TRUE(writer) << i;
    EXPECT_EQ(writer->native(), files[i].native()) << i;
  }
  EXPECT_FALSE(outputs.writer_of(identity(100 + files.size())));
}

// Identities that share all but one field are different files.
class RunOutputsFields : public ::testing::TestWithParam<FileIdentity> {};

TEST_P(RunOutputsFields, TellsApartIdentitiesDifferingInOneField) {
  const FileIdentity base{1, 2, 3};
  RunOutputs outputs;
  outputs.add(base, "first.Krel");
  EXPECT_FALSE(outputs.writer_of(GetParam()));
  outputs.add(GetParam(), "second.Krel");
  EXPECT_EQ(outputs.writer_of(base), fs::path("first.Krel"));
  EXPECT_EQ(outputs.writer_of(GetParam()), fs::path("second.Krel"));
}

INSTANTIATE_TEST_SUITE_P(Fields, RunOutputsFields,
                         ::testing::Values(FileIdentity{9, 2, 3}, FileIdentity{1, 9, 3}, FileIdentity{1, 2, 9},
                                           FileIdentity{2, 1, 3}, FileIdentity{3, 2, 1}));

TEST(RunOutputs, ALaterWriterOfTheSameIdentityTakesItsPlace) {
  RunOutputs outputs;
  outputs.add(identity(5), fs::path("one") / "x.Krel");
  outputs.add(identity(6), fs::path("one") / "y.Krel");
  outputs.add(identity(5), fs::path("two") / "z.Krel");
  EXPECT_EQ(outputs.size(), 2U);
  EXPECT_EQ(outputs.writer_of(identity(5)), fs::path("two") / "z.Krel");
  EXPECT_EQ(outputs.writer_of(identity(6)), fs::path("one") / "y.Krel");
}

// Many outputs, as a large walk writes: numbered identities as file systems
// hand them out, and identities that differ only in their high bits.
TEST(RunOutputs, FindsEveryOneOfManyOutputsAndNoOther) {
  constexpr std::uint64_t kCount = 200'000;
  RunOutputs outputs;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const FileIdentity id{i % 3, i % 2 == 0 ? 0 : i << 32, i};
    outputs.add(id, numbered("folder-", i / 1000, i));
  }
  EXPECT_EQ(outputs.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; i += 997) {
    const FileIdentity id{i % 3, i % 2 == 0 ? 0 : i << 32, i};
    EXPECT_EQ(outputs.writer_of(id),
              numbered("folder-", i / 1000, i));
    EXPECT_FALSE(outputs.writer_of(FileIdentity{i % 3, i % 2 == 0 ? std::uint64_t{1} : std::uint64_t{0}, i})) << i;
  }
  EXPECT_FALSE(outputs.writer_of(FileIdentity{0, 0, kCount}));
}

TEST(RunOutputs, KeepsEveryOutputAddedFromSeveralThreads) {
  constexpr std::uint64_t kThreads = 4, kEach = 20'000;
  RunOutputs outputs;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&outputs, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        const std::uint64_t n = t * kEach + i;
        outputs.add(identity(n), numbered("t", t, n));
        (void)outputs.writer_of(identity(n / 2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(outputs.size(), kThreads * kEach);
  for (std::uint64_t n = 0; n < kThreads * kEach; ++n) {
    ASSERT_EQ(outputs.writer_of(identity(n)),
              numbered("t", n / kEach, n))
        << n;
  }
}

}  // namespace
