// `dadadev recover` for responders: outputs into another folder, the
// report, and a rerun that passes over what is done.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::lines_of;
using cli_testing::run_cli;
using cli_testing::snapshot;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using ::testing::Contains;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

const krelgen::KrelModel kModel(1313);

// Three encrypted files, one longer than a chunk, and keystream files of one
// and of two blocks.
struct Evidence {
  TempDir dir;
  fs::path start = dir / "evidence";
  fs::path out = dir / "recovered";
  std::vector<std::pair<std::string, Bytes>> files{{"mail/inbox.pst", krelgen::random_bytes(1, CHUNK_SIZE + 700)},
                                                   {"docs/plan.docx", krelgen::random_bytes(2, 9000)},
                                                   {"readme.rtf", krelgen::random_bytes(3, 2000)}};

  Evidence() {
    for (auto& [name, plain] : files) {
      Bytes enc = plain;
      kModel.apply(enc, 0);
      dir.write(fs::path("evidence") / (name + ".Krel"), enc);
    }
    for (const std::size_t blocks : {1, 2}) {
      const dadadev::Keystream keystream = kModel.keystream(blocks);
      dadadev::save_keystream_file(keystream_file(blocks), keystream, ".Krel", testing_support::origins_of(keystream));
      // Saved for its owner alone: the runs as another user read it too.
      fs::permissions(keystream_file(blocks), fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::add);
    }
  }

  [[nodiscard]] fs::path keystream_file(std::size_t blocks) const {
    return dir / (std::to_string(blocks) + ".keystream");
  }
};

TEST(RecoverOutput, RefusesAnOutputFolderInsideTheStartBeforeReadingAnything) {
  const Evidence evidence;
  const auto before = snapshot(evidence.dir.path());
  const CliRun run = run_cli({"recover", label(evidence.start), "--keystream", label(evidence.keystream_file(2)),
                              "--output", label(evidence.start / "out"), "--yes"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, StartsWith("error: Invalid output folder: The output folder cannot hold the start folder"));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(snapshot(evidence.dir.path()), before);
}

TEST(RecoverOutput, ARerunWithSkipExistingPassesOverFinishedFilesAndRedoesPartials) {
  const Evidence evidence;
  const std::vector<std::string> first_args{"recover", label(evidence.start), "--keystream",
                                            label(evidence.keystream_file(1)), "--output", label(evidence.out), "--yes"};
  const CliRun first = run_cli(first_args);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(fs::exists(evidence.out / "mail" / "inbox.pst.partial-decrypted"));

  const fs::path report = evidence.dir / "rerun.jsonl";
  const CliRun rerun = run_cli({"recover", label(evidence.start), "--keystream", label(evidence.keystream_file(2)),
                                "--output", label(evidence.out), "--skip-existing", "--report", label(report), "--yes"});
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  const std::vector<std::string> lines = lines_of(rerun.out);
  EXPECT_THAT(lines, Contains("  Skipped: " + label(evidence.out / "docs" / "plan.docx") + " already exists."));
  EXPECT_THAT(lines, Contains("  Decrypted " + label(evidence.out / "mail" / "inbox.pst") + " successfully."));
  EXPECT_EQ(lines.back(),
            "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 2 skipped, 0 failed.");
  for (const auto& [name, plain] : evidence.files)
    EXPECT_TRUE(same_bytes(krelgen::read_file(evidence.out / name), plain)) << name;

  std::ifstream in(report);
  std::vector<std::string> records;
  for (std::string line; std::getline(in, line);) records.push_back(line);
  ASSERT_EQ(records.size(), 4U);
  EXPECT_EQ(records.back(), R"({"summary":{"decrypted":1,"partial":0,"copied":0,"skipped":2,"failed":0}})");
}

#ifndef _WIN32
// A device is no report: /dev/full is refused before anything is read or
// written, where it once took the report's writes and failed them.
TEST(RecoverOutput, AReportOnADeviceIsRefusedBeforeTheRun) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  const Evidence evidence;
  const auto before = snapshot(evidence.start);
  const CliRun run = run_cli({"recover", label(evidence.start), "--keystream", label(evidence.keystream_file(2)),
                              "--report", "/dev/full", "--yes"});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_EQ(run.err, "error: Invalid report file: The report cannot be written to /dev/full: it is a device, not a "
                     "regular file\n");
  EXPECT_EQ(snapshot(evidence.start), before) << "nothing decrypted";
}

TEST(RecoverOutput, AReadOnlyTreeIsRecoveredIntoAnotherFolder) {
  const Evidence evidence;
  cli_testing::open_to_all(evidence.dir.path());
  // The evidence as a read-only mount shows it to the responder.
  std::vector<fs::path> folders{evidence.start};
  for (const auto& entry : fs::recursive_directory_iterator(evidence.start))
    if (entry.is_directory()) folders.push_back(entry.path());
  for (const fs::path& folder : folders)
    fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  const auto before = snapshot(evidence.start);

  const CliRun beside = cli_testing::run_cli_unprivileged(
      {"recover", label(evidence.start), "--keystream", label(evidence.keystream_file(2)), "--yes"});
  const CliRun elsewhere = cli_testing::run_cli_unprivileged({"recover", label(evidence.start), "--keystream",
                                                              label(evidence.keystream_file(2)), "--output",
                                                              label(evidence.out), "--yes"});
  for (const fs::path& folder : folders) fs::permissions(folder, fs::perms::all);

  EXPECT_EQ(beside.status, 3) << "the tree is really read-only to that user:\n" << beside.out;
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  EXPECT_EQ(lines_of(elsewhere.out).back(),
            "Summary: 3 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  for (const auto& [name, plain] : evidence.files)
    EXPECT_TRUE(same_bytes(krelgen::read_file(evidence.out / name), plain)) << name;
  EXPECT_EQ(snapshot(evidence.start), before);
}
#endif

}  // namespace

namespace {

// Three encrypted files with one output name: one output, two failures with
// their reason, and the exit status tells.
TEST(RecoverOutput, FilesWithOneOutputNameNeverReplaceEachOthersOutput) {
#ifdef _WIN32
  GTEST_SKIP() << "one name on Windows";
#else
  const TempDir dir;
  for (const char* name : {"x.txt.Krel", "x.txt.KREL", "x.txt.krel"}) {
    Bytes enc = krelgen::random_bytes(std::string_view(name).back(), 3000);
    kModel.apply(enc, 0);
    dir.write(fs::path("start") / name, enc);
  }
  const dadadev::Keystream keystream = kModel.keystream(1);
  dadadev::save_keystream_file(dir / "1.keystream", keystream, ".Krel", testing_support::origins_of(keystream));
  const CliRun run =
      run_cli({"recover", label(dir / "start"), "--keystream", label(dir / "1.keystream"), "--jobs", "4", "--yes"});
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  int refused = 0;
  for (const std::string& line : lines_of(run.out))
    if (line.find(": its output name " + label(dir / "start" / "x.txt") + " was already written for ") !=
        std::string::npos)
      ++refused;
  EXPECT_EQ(refused, 2) << run.out;
  EXPECT_TRUE(fs::is_regular_file(dir / "start" / "x.txt"));
#endif
}

}  // namespace
