// The report a run writes (JSON Lines), read back and held against the
// files on disk; and the warning of too little free space.

#include "dadadev/run_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dadadev/byte_size.hpp"
#include "dadadev/cancel.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
// Read in file order: the key order is part of the format.
using json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::TempDir;

const krelgen::KrelModel kModel(515);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

// Five files of every outcome, and a saved keystream of one block.
struct Scene {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path report = dir / "report.jsonl";

  Scene() {
    dir.write("infected/a.docx.Krel", encrypted(krelgen::random_bytes(1, 4000)));
    dir.write("infected/b/notes.txt.Krel", krelgen::text_bytes(2, 3000));
    dir.write("infected/b/long.bin.Krel", encrypted(krelgen::random_bytes(3, CHUNK_SIZE + 9)));
    dir.write("infected/c/d.png.Krel", encrypted(testing_support::png_file(3000)));
    dir.write("infected/c/.Krel", krelgen::random_bytes(4, 50));
    const dadadev::Keystream keystream = kModel.keystream(1);
    dadadev::save_keystream_file(dir / "k", keystream, ".Krel", testing_support::origins_of(keystream));
  }

  [[nodiscard]] dadadev::RecoveryPlan plan() const {
    dadadev::RecoveryRequest request;
    request.start = label(start);
    request.sources = {dadadev::KeystreamFileSource{label(dir / "k")}};
    request.report = label(report);
    const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
    if (check.refusal) ADD_FAILURE() << check.refusal->text;
    return check.plan.value_or(dadadev::RecoveryPlan{});
  }
};

std::vector<json> read_report(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Every file record names files as they stand on disk.
void expect_true_to_the_disk(const json& record) {
  const std::vector<std::string> keys{"file", "outcome", "output", "copy", "size", "covered_bytes", "inferred_bytes",
                                      "signature", "error"};
  std::vector<std::string> have;
  for (const auto& [key, value] : record.items()) have.push_back(key);
  EXPECT_EQ(have, keys);
  const fs::path file = dadadev::path_from_utf8(record["file"].get<std::string>());
  EXPECT_EQ(record["size"].get<std::uint64_t>(), fs::file_size(file));
  const std::string outcome = record["outcome"];
  if (outcome == "failed") {
    EXPECT_TRUE(record["output"].is_null());
    EXPECT_TRUE(record["error"].is_string());
    return;
  }
  EXPECT_TRUE(record["error"].is_null());
  const fs::path output = dadadev::path_from_utf8(record["output"].get<std::string>());
  EXPECT_EQ(fs::file_size(output), fs::file_size(file)) << label(output);
  EXPECT_EQ(output.extension() == ".partial-decrypted", outcome == "partial") << label(output);
  EXPECT_EQ(record["covered_bytes"].get<std::uint64_t>() == fs::file_size(file), outcome != "partial");
  if (!record["copy"].is_null()) {
    EXPECT_TRUE(fs::exists(dadadev::path_from_utf8(record["copy"].get<std::string>())));
  }
}

TEST(RunReport, OneRecordPerFileThenTheSummaryAllTrueToTheDisk) {
  const Scene scene;
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(scene.plan(), log.callback());
  ASSERT_TRUE(outcome.keystream_obtained());
  const std::vector<json> lines = read_report(scene.report);
  ASSERT_EQ(lines.size(), 6U);
  std::map<std::string, json> by_name;
  for (std::size_t i = 0; i < 5; ++i) {
    expect_true_to_the_disk(lines[i]);
    by_name[dadadev::path_from_utf8(lines[i]["file"].get<std::string>()).filename().string()] = lines[i];
  }
  EXPECT_EQ(by_name.at("a.docx.Krel")["outcome"], "decrypted");
  EXPECT_EQ(by_name.at("a.docx.Krel")["signature"], "mismatch") << "random bytes are no document";
  EXPECT_EQ(by_name.at("d.png.Krel")["signature"], "match");
  EXPECT_EQ(by_name.at("notes.txt.Krel")["copy"], label(scene.start / "b" / "notes.already_cleartext.txt"));
  EXPECT_EQ(by_name.at("long.bin.Krel")["outcome"], "partial");
  EXPECT_EQ(by_name.at("long.bin.Krel")["covered_bytes"], CHUNK_SIZE);
  EXPECT_EQ(by_name.at(".Krel")["outcome"], "failed");
  EXPECT_EQ(lines[5], json::parse(R"({"summary": {"decrypted": 3, "partial": 1, "copied": 1, "skipped": 0,
                                     "failed": 1}})"));
  EXPECT_EQ(log.messages.back(), dadadev::summary_line(outcome.summary));
}

TEST(RunReport, AnInterruptedRunsReportHoldsEveryFileHandled) {
  const Scene scene;
  dadadev::CancelSource cancel;
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(
      scene.plan(), log.callback(),
      [&cancel](const dadadev::RecoveryProgress& progress) {
        if (progress.done.files_done == 2) cancel.cancel();
      },
      cancel.token());
  ASSERT_TRUE(outcome.interrupted);
  const std::vector<json> lines = read_report(scene.report);
  ASSERT_EQ(lines.size(), 3U);
  expect_true_to_the_disk(lines[0]);
  expect_true_to_the_disk(lines[1]);
  const json& summary = lines[2]["summary"];
  EXPECT_EQ(summary["decrypted"].get<int>() + summary["partial"].get<int>() + summary["failed"].get<int>(), 2);
}

TEST(RunReport, AFileRecordInJson) {
  dadadev::FileRecord record;
  record.file = dadadev::path_from_utf8("in/caf\xc3\xa9 \"x\".docx.Krel");
  record.outcome = dadadev::FileOutcome::partial;
  record.output = dadadev::path_from_utf8("in/caf\xc3\xa9 \"x\".docx.partial-decrypted");
  record.size = 900000;
  record.covered_bytes = 819200;
  record.inferred_bytes = 819200;
  record.signature = dadadev::SignatureVerdict::match;
  EXPECT_EQ(dadadev::report_line(record),
            R"({"file":"in/café \"x\".docx.Krel","outcome":"partial","output":"in/café \"x\".docx.partial-decrypted",)"
            R"("copy":null,"size":900000,"covered_bytes":819200,"inferred_bytes":819200,"signature":"match",)"
            R"("error":null})");
}

TEST(RunReport, AFolderRecordInJson) {
  dadadev::FileRecord record;
  record.file = dadadev::path_from_utf8("in/Private\nnotes");
  record.folder = true;
  record.error = "the folder cannot be listed: Permission denied";
  EXPECT_EQ(dadadev::report_line(record),
            R"({"folder":"in/Private\nnotes","outcome":"failed","error":"the folder cannot be listed: Permission denied"})");
}

TEST(FreeSpace, AWarningBeforeTheFirstFileWhenTheOutputsMayNotFit) {
  for (const std::uint64_t free : {std::uint64_t{1000}, std::uint64_t{1} << 40}) {
    const Scene scene;
    dadadev::RecoveryPlan plan = scene.plan();
    fs::path asked;
    plan.free_space = [&asked, free](const fs::path& where) {
      asked = where;
      return std::optional<std::uint64_t>(free);
    };
    MessageLog log;
    (void)dadadev::run_recovery(plan, log.callback());
    EXPECT_EQ(asked, scene.start);
    const auto warning = std::find_if(log.messages.begin(), log.messages.end(),
                                      [](const std::string& line) { return line.starts_with("Warning: "); });
    if (free > 1000) {
      EXPECT_EQ(warning, log.messages.end());
      continue;
    }
    ASSERT_NE(warning, log.messages.end());
    const double needed = static_cast<double>(dadadev::count_encrypted_files(scene.start, ".Krel").bytes);
    EXPECT_EQ(*warning, "Warning: the outputs need " + dadadev::human_bytes(needed) +
                            " but only 1000 B is free on the volume of " + label(scene.start) +
                            ": files that do not fit will fail.");
    const auto first_file = std::find_if(log.messages.begin(), log.messages.end(), [](const std::string& line) {
      return line.starts_with("Found encrypted file: ");
    });
    EXPECT_LT(warning, first_file);
  }
}

std::string text_of(const fs::path& path) {
  const Bytes bytes = krelgen::read_file(path);
  return {bytes.begin(), bytes.end()};
}

dadadev::FileRecord record_of(const std::string& name) {
  dadadev::FileRecord record;
  record.file = name;
  record.error = "a test";
  return record;
}

// The records are on disk within 0.1 s, in the temporary file; the report's
// name keeps the earlier file until the run ends.
TEST(RunReport, TheRecordsGoBesideAndTakeTheNameAtTheEnd) {
  const TempDir dir;
  const fs::path path = dir.write("report.jsonl", testing_support::bytes_of("the earlier report\n"));
  {
    dadadev::RunReport report(path, {});
    report.add(record_of("a.txt.Krel"));
    std::this_thread::sleep_for(dadadev::kReportFlushInterval + std::chrono::milliseconds(20));
    report.add(record_of("b.txt.Krel"));
    EXPECT_EQ(dadadev::path_to_utf8(report.temporary_path().parent_path()), dadadev::path_to_utf8(dir.path()));
    EXPECT_EQ(text_of(report.temporary_path()),
              dadadev::report_line(record_of("a.txt.Krel")) + "\n" + dadadev::report_line(record_of("b.txt.Krel")) + "\n");
    EXPECT_EQ(text_of(path), "the earlier report\n");
    report.finish({});
  }
  const std::vector<json> lines = read_report(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].contains("summary"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Not finished (an exception ends the run): what was gathered takes the name,
// without a summary record.
TEST(RunReport, AnUnfinishedReportTakesItsNameWithoutASummary) {
  const TempDir dir;
  const fs::path path = dir.write("report.jsonl", testing_support::bytes_of("the earlier report\n"));
  { dadadev::RunReport(path, {}).add(record_of("a.txt.Krel")); }
  EXPECT_EQ(text_of(path), dadadev::report_line(record_of("a.txt.Krel")) + "\n");
}

#ifndef _WIN32
// A write that fails half-way (past the file size this process may write:
// the disk is full for it) keeps the earlier report whole, leaves no
// temporary file, and says so on the next record.
TEST(RunReport, AFailedWriteKeepsTheEarlierReportWhole) {
  const TempDir dir;
  const fs::path path = dir.write("report.jsonl", testing_support::bytes_of("the earlier report\n"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2048, 2048};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
    {
      dadadev::RunReport report(path, {});
      try {
        for (int i = 0; i < 100; ++i) {
          report.add(record_of(std::string(200, 'x') + std::to_string(i) + ".Krel"));
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 == 9 ? 110 : 0));
        }
        report.finish({});
        ::_exit(91);
      } catch (const std::system_error&) {
      }
      try {
        report.add(record_of("after.Krel"));
        ::_exit(92);
      } catch (const std::system_error&) {
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no limit, 91: all written, 92: written after a failure";
  EXPECT_EQ(text_of(path), "the earlier report\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
#endif

}  // namespace
