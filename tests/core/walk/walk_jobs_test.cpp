// A walk that handles several files at once gives what a walk of one file
// after the other gives: the same log, line for line, the same outputs, the
// same records and counts; cancelled, it stops at one file with everything
// before it done and nothing after it written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dadadev/cancel.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::FileRecord;
using dadadev::WalkOptions;
using dadadev::WalkSummary;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::TempDir;

const krelgen::KrelModel kModel(4242);

// prefix + n + suffix (built step by step: GCC 12 warns wrongly of
// overlapping copies in `"x" + std::to_string(n) + "y"`).
std::string numbered(std::string_view prefix, long n, std::string_view suffix = {}) {
  std::string name(prefix);
  name += std::to_string(n);
  name += suffix;
  return name;
}

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

// Every entry below `root` with its content ("/" for a folder), links listed
// as links.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    const fs::file_type type = it->symlink_status().type();
    if (type == fs::file_type::directory)
      entries[std::string(name).append("/")] = {};
    else if (type == fs::file_type::regular)
      entries[name] = krelgen::read_file(it->path());
    else
      entries[std::string(name).append("@")] = {};
  }
  return entries;
}

std::string without_root(std::string line, const std::string& root, const std::string& token) {
  for (std::size_t at = line.find(root); at != std::string::npos; at = line.find(root, at))
    line.replace(at, root.size(), token);
  return line;
}

// A record as text, the start and output folders named by tokens, so that
// runs in two copies of one tree compare.
std::string describe(const FileRecord& record) {
  return label(record.file) + " " + std::to_string(static_cast<int>(record.outcome)) + " " + label(record.output) +
         " " + label(record.copy) + " " + std::to_string(record.size) + " " + std::to_string(record.covered_bytes) +
         " " + std::to_string(static_cast<int>(record.signature)) + " " + (record.error.empty() ? "ok" : "error");
}

struct WalkRun {
  std::vector<std::string> log;  ///< the root replaced by "<root>"
  std::vector<std::string> records;
  WalkSummary summary;
  std::map<std::string, Bytes> after;
};

// Builds the same tree wherever it is asked to: files of every outcome in
// many folders, outputs that meet (two names differing in letter case only,
// an output bearing the suffix, a copy's name that is another file's output),
// a folder where an output should go, small files and files longer than a
// read buffer or than the keystream.
void make_tree(const TempDir& dir, const fs::path& start) {
  const auto put = [&](const std::string& name, const Bytes& content) { dir.write(start / name, content); };
  for (int folder = 0; folder < 6; ++folder) {
    const std::string base = numbered("f", folder, "/");
    for (int i = 0; i < 40; ++i) {
      const auto seed = static_cast<std::uint64_t>(folder * 100 + i);
      const std::size_t size = 1 + (seed * 7919) % 20000;
      put(base + numbered("doc", i, ".bin.Krel"), encrypted(krelgen::random_bytes(seed, size)));
    }
    put(base + "notes.txt.Krel", krelgen::text_bytes(static_cast<std::uint64_t>(folder), 3000));
    put(base + "notes.already_cleartext.txt.Krel", encrypted(krelgen::random_bytes(900 + folder, 2000)));
    put(base + "twice.Krel.Krel", krelgen::random_bytes(950 + folder, 900));
    put(base + "deep/inner.bin.Krel", encrypted(krelgen::random_bytes(970 + folder, 5000)));
  }
  put("big/long.bin.Krel", encrypted(krelgen::random_bytes(1, 3 * (1 << 20) + 17)));
  put("big/past.bin.Krel", encrypted(krelgen::random_bytes(2, 2 * CHUNK_SIZE + 5)));
  put("big/empty.bin.Krel", {});
  // A folder stands where an output goes: that file fails.
  put("blocked.bin.Krel", encrypted(krelgen::random_bytes(3, 700)));
  put("blocked.bin/keep.txt", testing_support::bytes_of("keep"));
#ifndef _WIN32
  // Two names, one output: the later in walk order fails, as one after the other.
  for (int i = 0; i < 10; ++i) {
    put(numbered("pairs/p", i, ".bin.Krel"), encrypted(krelgen::random_bytes(500 + i, 1000 + i)));
    put(numbered("pairs/p", i, ".bin.KREL"), encrypted(krelgen::random_bytes(600 + i, 1100 + i)));
  }
#endif
}

WalkRun walk(const fs::path& start, unsigned jobs, const WalkOptions& base = {}) {
  WalkRun run;
  MessageLog log;
  WalkOptions options = base;
  options.jobs = jobs;
  const auto tokens = [&](const std::string& text) {
    const std::string plain = without_root(text, label(start), "<start>");
    return options.output_folder.empty() ? plain : without_root(plain, label(options.output_folder), "<output>");
  };
  options.on_file = [&](const FileRecord& record) { run.records.push_back(tokens(describe(record))); };
  run.summary = dadadev::walk_and_decrypt(start, kModel.keystream(2), log.callback(), options);
  for (const std::string& line : log.messages) run.log.push_back(tokens(line));
  run.after = snapshot(start);
  return run;
}

void expect_same(const WalkRun& actual, const WalkRun& expected) {
  EXPECT_EQ(actual.log, expected.log);
  EXPECT_EQ(actual.records, expected.records);
  EXPECT_EQ(actual.summary.processed, expected.summary.processed);
  EXPECT_EQ(actual.summary.fully_decrypted, expected.summary.fully_decrypted);
  EXPECT_EQ(actual.summary.partially_decrypted, expected.summary.partially_decrypted);
  EXPECT_EQ(actual.summary.copied_as_cleartext, expected.summary.copied_as_cleartext);
  EXPECT_EQ(actual.summary.skipped, expected.summary.skipped);
  EXPECT_EQ(actual.summary.failed, expected.summary.failed);
  EXPECT_FALSE(actual.summary.interrupted);
  // Compared name by name: a difference shows as one name, not megabytes.
  std::vector<std::string> differing;
  for (const auto& [name, content] : expected.after) {
    const auto it = actual.after.find(name);
    if (it == actual.after.end() || it->second != content) differing.push_back(name);
  }
  for (const auto& [name, content] : actual.after)
    if (!expected.after.contains(name)) differing.push_back(name);
  EXPECT_THAT(differing, ::testing::IsEmpty());
}

class WalkJobs : public ::testing::TestWithParam<unsigned> {};

TEST_P(WalkJobs, LogOutputsRecordsAndCountsAreThoseOfOneFileAfterTheOther) {
  const TempDir dir;
  make_tree(dir, "one");
  make_tree(dir, "many");
  const WalkRun one = walk(dir / "one", 1);
  ASSERT_GT(one.summary.processed, 200u);
  // The file whose output a folder blocks, the later of each pair with one
  // output name, and in each of the six folders the later of the text
  // file's copy and the output whose name it takes.
#ifdef _WIN32
  ASSERT_EQ(one.summary.failed, 1u + 6u);
#else
  ASSERT_EQ(one.summary.failed, 1u + 10u + 6u);
#endif
  const WalkRun many = walk(dir / "many", GetParam());
  expect_same(many, one);

  // The count before a walk reads sizes on as many threads, to the same totals.
  const dadadev::WalkTotals counted_one = dadadev::count_encrypted_files(dir / "one", ".Krel", 1);
  const dadadev::WalkTotals counted_many = dadadev::count_encrypted_files(dir / "one", ".Krel", GetParam());
  EXPECT_GT(counted_one.files, 250u);
  EXPECT_EQ(counted_many.files, counted_one.files);
  EXPECT_EQ(counted_many.bytes, counted_one.bytes);
  EXPECT_EQ(counted_many.largest, counted_one.largest);
  EXPECT_EQ(counted_one.largest, 3u * (1u << 20) + 17u);

  // A rerun that skips finished outputs, then one into an output folder.
  WalkOptions skip;
  skip.skip_existing = true;
  expect_same(walk(dir / "many", GetParam(), skip), walk(dir / "one", 1, skip));
  WalkOptions elsewhere;
  fs::create_directory(dir / "out-one");
  fs::create_directory(dir / "out-many");
  elsewhere.output_folder = dir / "out-one";
  const WalkRun one_out = walk(dir / "one", 1, elsewhere);
  elsewhere.output_folder = dir / "out-many";
  const WalkRun many_out = walk(dir / "many", GetParam(), elsewhere);
  EXPECT_EQ(many_out.log, one_out.log);
  EXPECT_EQ(many_out.records, one_out.records);
  EXPECT_EQ(snapshot(dir / "out-many"), snapshot(dir / "out-one"));
}

#ifndef _WIN32
// In an output folder, a file's output may take the name of a folder the
// walk makes later (a folder's files come before its subfolders): the file
// comes first, as one after the other, and the folder's files fail.
TEST_P(WalkJobs, AnOutputTakingAFoldersNameIsWrittenBeforeTheFolderIsMade) {
  const TempDir dir;
  for (const char* start : {"one", "many"}) {
    dir.write(fs::path(start) / "sub.Krel", encrypted(krelgen::random_bytes(1, 800)));
    for (int i = 0; i < 40; ++i)
      dir.write(fs::path(start) / numbered("x", i, ".Krel"), encrypted(krelgen::random_bytes(9 + i, 900)));
    dir.write(fs::path(start) / "sub" / "inner.bin.Krel", encrypted(krelgen::random_bytes(2, 800)));
  }
  WalkOptions options;
  fs::create_directory(dir / "out-one");
  fs::create_directory(dir / "out-many");
  options.output_folder = dir / "out-one";
  const WalkRun one = walk(dir / "one", 1, options);
  options.output_folder = dir / "out-many";
  const WalkRun many = walk(dir / "many", GetParam(), options);
  EXPECT_EQ(many.log, one.log);
  EXPECT_EQ(many.records, one.records);
  EXPECT_EQ(one.summary.failed, 1u);
  EXPECT_EQ(snapshot(dir / "out-many"), snapshot(dir / "out-one"));
  EXPECT_TRUE(fs::is_regular_file(dir / "out-many" / "sub"));
}
#endif

INSTANTIATE_TEST_SUITE_P(Counts, WalkJobs, ::testing::Values(2u, 3u, 8u),
                         [](const auto& info) { return std::to_string(info.param) + "Jobs"; });

// ---------------------------------------------------------------------------
// Cancelled with files in flight: everything before the file it stops at is
// done and logged, nothing after it is written, no temporary file is left.

struct CancelCase {
  const char* name;
  unsigned jobs;
  std::size_t after_files;  // cancel once this many records came
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class WalkJobsCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(WalkJobsCancel, StopsAtOneFileWithThoseBeforeItDoneAndNothingAfterItWritten) {
  const CancelCase& c = GetParam();
  const TempDir dir;
  const fs::path start = dir / "tree";
  for (int folder = 0; folder < 4; ++folder)
    for (int i = 0; i < 60; ++i) {
      const auto seed = static_cast<std::uint64_t>(folder * 100 + i);
      dir.write(start / numbered("f", folder) / numbered("d", i, ".bin.Krel"),
                encrypted(krelgen::random_bytes(seed, 500 + (seed * 131) % 9000)));
    }
  const std::map<std::string, Bytes> before = snapshot(start);

  // The order of one file after the other, from an uncancelled run elsewhere.
  std::vector<fs::path> order;
  {
    const TempDir other;
    for (const auto& [name, content] : before)
      if (!name.ends_with("/")) other.write(fs::path("tree") / name, content);
    WalkOptions options;
    options.jobs = 1;
    options.on_file = [&](const FileRecord& record) {
      order.push_back(start / record.file.lexically_relative(other / "tree"));
    };
    (void)dadadev::walk_and_decrypt(other / "tree", kModel.keystream(1), [](std::string_view) {}, options);
  }

  dadadev::CancelSource source;
  WalkOptions options;
  options.jobs = c.jobs;
  options.cancel = source.token();
  std::vector<fs::path> handled;
  options.on_file = [&](const FileRecord& record) {
    handled.push_back(record.file);
    if (handled.size() == c.after_files) source.cancel();
  };
  MessageLog log;
  const WalkSummary summary = dadadev::walk_and_decrypt(start, kModel.keystream(1), log.callback(), options);

  ASSERT_TRUE(summary.interrupted);
  ASSERT_GE(handled.size(), c.after_files);
  ASSERT_LT(handled.size(), order.size());
  EXPECT_EQ(handled, std::vector<fs::path>(order.begin(), order.begin() + static_cast<long>(handled.size())))
      << "the files handled are the first ones in walk order";
  EXPECT_EQ(summary.stopped_at, order[handled.size()]);
  EXPECT_EQ(summary.processed, handled.size());

  // On disk: the encrypted files as they were, each handled file's output,
  // nothing else.
  std::map<std::string, Bytes> expected = before;
  for (const fs::path& file : handled) {
    const fs::path output = file.parent_path() / file.stem();
    expected[output.lexically_relative(start).generic_string()] = krelgen::read_file(output);
  }
  std::vector<std::string> names;
  for (const auto& [name, content] : snapshot(start)) names.push_back(name);
  std::vector<std::string> expected_names;
  for (const auto& [name, content] : expected) expected_names.push_back(name);
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(snapshot(start), expected);

  // The log says nothing of any file after the one it stopped at.
  for (std::size_t i = handled.size() + 1; i < order.size(); ++i)
    for (const std::string& line : log.messages)
      EXPECT_EQ(line.find(label(order[i])), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Points, WalkJobsCancel,
                         ::testing::Values(CancelCase{"FirstFileOfTwoJobs", 2, 1},
                                           CancelCase{"InsideTheFirstBatchOfFourJobs", 4, 7},
                                           CancelCase{"AtABatchsEnd", 3, 32},
                                           CancelCase{"ManyInFlight", 8, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancelled from another thread at whatever moment: the same promises hold
// whenever it comes.
TEST(WalkJobsCancelAnyTime, LeavesOnlyCompleteOutputsOfTheFilesBeforeTheStop) {
  const TempDir dir;
  const fs::path start = dir / "tree";
  for (int folder = 0; folder < 3; ++folder)
    for (int i = 0; i < 80; ++i) {
      const auto seed = static_cast<std::uint64_t>(folder * 100 + i);
      dir.write(start / numbered("f", folder) / numbered("d", i, ".bin.Krel"),
                encrypted(krelgen::random_bytes(seed, 2000 + (seed * 131) % 60000)));
    }
  for (const int delay_us : {0, 300, 1000, 3000, 10000}) {
    SCOPED_TRACE(delay_us);
    for (const auto& entry : fs::recursive_directory_iterator(start))
      if (entry.is_regular_file() && entry.path().extension() != ".Krel") fs::remove(entry.path());
    dadadev::CancelSource source;
    WalkOptions options;
    options.jobs = 4;
    options.cancel = source.token();
    std::vector<fs::path> handled;
    options.on_file = [&](const FileRecord& record) { handled.push_back(record.file); };
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      source.cancel();
    });
    const WalkSummary summary =
        dadadev::walk_and_decrypt(start, kModel.keystream(1), [](std::string_view) {}, options);
    canceller.join();
    std::size_t outputs = 0;
    for (const auto& entry : fs::recursive_directory_iterator(start)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".dadadev-"), std::string::npos) << "a temporary file is left: " << name;
      if (!entry.is_regular_file() || entry.path().extension() == ".Krel") continue;
      ++outputs;
      const fs::path file = fs::path(entry.path()) += ".Krel";
      EXPECT_THAT(handled, ::testing::Contains(file)) << "an output of a file not handled: " << name;
      Bytes plain = krelgen::read_file(file);
      kModel.apply(plain, 0);
      EXPECT_EQ(krelgen::read_file(entry.path()), plain) << name;
    }
    EXPECT_EQ(outputs, handled.size());
    EXPECT_EQ(summary.processed, handled.size());
    if (summary.interrupted) {
      EXPECT_THAT(handled, ::testing::Not(::testing::Contains(summary.stopped_at)));
    }
  }
}

}  // namespace
