// What a walk never does whatever happens to the tree: write outside the
// start folder or the output folder when a folder is swapped for a link
// mid-run, make an output readable by more than its encrypted file, replace
// a file that may be the user's own, or let two files of one run take the
// same output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::FileOutcome;
using dadadev::FileRecord;
using dadadev::WalkOptions;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

const krelgen::KrelModel kModel(777);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

struct Walk {
  MessageLog log;
  std::vector<FileRecord> records;
  dadadev::WalkSummary summary;
};

Walk walk(const fs::path& start, WalkOptions options, std::string suffix = ".Krel") {
  Walk done;
  options.suffix = std::move(suffix);
  options.on_file = [&done](const FileRecord& record) { done.records.push_back(record); };
  done.summary = dadadev::walk_and_decrypt(start, kModel.keystream(1), done.log.callback(), options);
  return done;
}

bool logged(const Walk& done, const std::string& line) {
  return std::find(done.log.messages.begin(), done.log.messages.end(), line) != done.log.messages.end();
}

#ifndef _WIN32

// Every entry below `root` (links as links) with a regular file's content.
std::map<std::string, Bytes> snapshot(const fs::path& root) {
  std::map<std::string, Bytes> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    entries[name] = entry.symlink_status().type() == fs::file_type::regular ? krelgen::read_file(entry.path()) : Bytes{};
  }
  return entries;
}

// ---------------------------------------------------------------------------
// A folder swapped for a link between two files of a run.

struct SwapCase {
  const char* name;
  unsigned jobs;
  bool output_folder;  // outputs below an output folder, whose folder is swapped
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class WalkSwap : public ::testing::TestWithParam<SwapCase> {};

// START/a holds five encrypted files; after the second of them is listed,
// the folder their outputs go to is renamed and a link to a folder outside
// put in its place, where files stand at every output name. Nothing outside
// changes; every file of the folder is decrypted into it as it was (now
// renamed).
TEST_P(WalkSwap, AFolderSwappedForALinkMidRunNeverSendsAWriteOutside) {
  const SwapCase& c = GetParam();
  const TempDir dir;
  const fs::path start = dir / "start";
  const fs::path out = dir / "out";
  const fs::path outside = dir / "outside";
  std::map<std::string, Bytes> plain;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    plain[name] = krelgen::random_bytes(10 + i, 3000 + i);
    dir.write(fs::path("start/a") / (name + ".Krel"), encrypted(plain[name]));
    dir.write(fs::path("outside") / name, testing_support::bytes_of("victim"));
    dir.write(fs::path("outside") / (name + ".Krel"), testing_support::bytes_of("decoy"));
  }
  // A later folder: entered after the swap, through the folder it names then.
  dir.write("start/a/later/g.bin.Krel", encrypted(krelgen::random_bytes(20, 2000)));
  fs::create_directories(out);
  const auto outside_before = snapshot(outside);

  const fs::path swapped = (c.output_folder ? out : start) / "a";
  const fs::path moved = (c.output_folder ? out : start) / "a-moved";
  WalkOptions options;
  options.jobs = c.jobs;
  if (c.output_folder) options.output_folder = out;
  int found = 0;
  options.on_found = [&](const fs::path& file) {
    if (file.parent_path() != start / "a" || ++found != 2) return;
    fs::rename(swapped, moved);
    fs::create_directory_symlink(outside, swapped);
  };
  const Walk done = walk(start, options);

  EXPECT_EQ(snapshot(outside), outside_before) << "nothing outside is written";
  EXPECT_EQ(done.summary.fully_decrypted, 5u + (c.output_folder ? 0u : 1u))
      << ::testing::PrintToString(done.log.messages);
  for (const auto& [name, content] : plain) EXPECT_TRUE(same_bytes(krelgen::read_file(moved / name), content)) << name;
  if (c.output_folder) {
    // Its output folder is made by name below the output folder: the link
    // is found on the way, and the file fails with a line.
    EXPECT_EQ(done.summary.failed, 1u);
    EXPECT_TRUE(logged(done, "  Error processing " + label(start / "a" / "later" / "g.bin.Krel") + ": " +
                                 label(swapped) + " is a link or a file, not a folder: no output is written through it"))
        << ::testing::PrintToString(done.log.messages);
  } else {
    // Below the start, the folder is entered through its parent's handle.
    EXPECT_EQ(done.summary.failed, 0u) << ::testing::PrintToString(done.log.messages);
    EXPECT_TRUE(fs::is_regular_file(moved / "later" / "g.bin"));
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, WalkSwap,
                         ::testing::Values(SwapCase{"InPlaceOneJob", 1, false}, SwapCase{"InPlaceFourJobs", 4, false},
                                           SwapCase{"OutputFolderOneJob", 1, true},
                                           SwapCase{"OutputFolderFourJobs", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder not entered yet, swapped for a link: never entered through it.
TEST(WalkSwapAhead, AFolderSwappedBeforeItIsEnteredIsNotWalkedThroughTheLink) {
  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    const fs::path start = dir / "start";
    dir.write("start/x.bin.Krel", encrypted(krelgen::random_bytes(1, 900)));
    dir.write("start/b/y.bin.Krel", encrypted(krelgen::random_bytes(2, 900)));
    dir.write("outside/y.bin.Krel", encrypted(krelgen::random_bytes(3, 900)));
    dir.write("outside/y.bin", testing_support::bytes_of("victim"));
    const auto outside_before = snapshot(dir / "outside");
    WalkOptions options;
    options.jobs = jobs;
    options.on_found = [&](const fs::path& file) {
      if (file.filename() != "x.bin.Krel") return;
      fs::rename(start / "b", start / "b-moved");
      fs::create_directory_symlink(dir / "outside", start / "b");
    };
    const Walk done = walk(start, options);
    EXPECT_EQ(snapshot(dir / "outside"), outside_before);
    EXPECT_TRUE(fs::is_regular_file(start / "x.bin"));
    for (const FileRecord& record : done.records) EXPECT_NE(record.file.parent_path(), start / "b");
  }
}

// ---------------------------------------------------------------------------
// Permissions: an output is readable by no more than its encrypted file.

struct ModeCase {
  const char* name;
  mode_t source;
  mode_t output;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class WalkModes : public ::testing::TestWithParam<ModeCase> {};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_P(WalkModes, OutputAndCopyTakeTheEncryptedFilesBits) {
  const ModeCase& c = GetParam();
  const TempDir dir;
  const fs::path photo = dir.write("photo.png.Krel", encrypted(krelgen::random_bytes(1, 3000)));
  const fs::path notes = dir.write("notes.txt.Krel", krelgen::text_bytes(2, 3000));
  ASSERT_EQ(::chmod(photo.c_str(), c.source), 0);
  ASSERT_EQ(::chmod(notes.c_str(), c.source), 0);
  const Walk done = walk(dir.path(), {});
  ASSERT_EQ(done.summary.failed, 0u) << ::testing::PrintToString(done.log.messages);
  for (const char* output : {"photo.png", "notes.txt", "notes.already_cleartext.txt"})
    EXPECT_EQ(mode_of(dir / output), c.output) << output;
}

INSTANTIATE_TEST_SUITE_P(Bits, WalkModes,
                         ::testing::Values(ModeCase{"OwnerOnly", 0600, 0600}, ModeCase{"GroupRead", 0640, 0640},
                                           ModeCase{"WorldRead", 0644, 0644}, ModeCase{"ReadOnly", 0400, 0400},
                                           ModeCase{"SetuidDropped", 04755, 0755},
                                           ModeCase{"SetgidStickyDropped", 03770, 0770}),
                         [](const auto& info) { return std::string(info.param.name); });

// Run as root (as a responder often does), the outputs of another user's
// files are that user's, with their group.
TEST(WalkOwner, OutputsOfAnotherUsersFileAreTheirsWhenTheRunMaySetIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged run may give a file away";
  const TempDir dir;
  const fs::path photo = dir.write("photo.png.Krel", encrypted(krelgen::random_bytes(1, 3000)));
  const fs::path notes = dir.write("notes.txt.Krel", krelgen::text_bytes(2, 3000));
  for (const fs::path& file : {photo, notes}) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  }
  const Walk done = walk(dir.path(), {});
  ASSERT_EQ(done.summary.failed, 0u);
  for (const char* output : {"photo.png", "notes.txt", "notes.already_cleartext.txt"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((dir / output).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << output;
    EXPECT_EQ(info.st_gid, 65534u) << output;
    EXPECT_EQ(info.st_mode & 07777, 0640u) << output;
  }
}

// An unprivileged run cannot give its outputs the source's group: the
// group's bits go rather than be handed to the run's own group.
TEST(WalkOwner, AnUnprivilegedRunDropsTheGroupBitsItCannotKeep) {
  const TempDir dir;
  const fs::path photo = dir.write("photo.png.Krel", encrypted(krelgen::random_bytes(1, 3000)));
  if (::geteuid() == 0) {
    // The folder and the file are the unprivileged user's, the file's group root's.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(photo.c_str(), 65534, 0), 0);
  } else if (::getegid() == 0) {
    GTEST_SKIP() << "the run's own group is the file's";
  } else {
    ASSERT_EQ(::chown(photo.c_str(), static_cast<uid_t>(-1), 0) == 0, false) << "needs a group the run is not in";
  }
  ASSERT_EQ(::chmod(photo.c_str(), 0640), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(10);
    WalkOptions options;
    options.jobs = 1;
    options.suffix = ".Krel";
    const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), {}, options);
    ::_exit(summary.fully_decrypted == 1 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat info {};
  ASSERT_EQ(::lstat((dir / "photo.png").c_str(), &info), 0);
  EXPECT_NE(info.st_gid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Files at output names.

struct KeepCase {
  const char* name;
  const char* encrypted_name;
  bool looks_encrypted;
  const char* suffix;
  const char* at_output;  // where a file stands already
  bool replaced;
};

void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class WalkAtOutputName : public ::testing::TestWithParam<KeepCase> {};

TEST_P(WalkAtOutputName, IsReplacedOnlyWhereTheFileLooksEncrypted) {
  const KeepCase& c = GetParam();
  const TempDir dir;
  const Bytes plain = krelgen::text_bytes(5, 4000);
  const Bytes content = c.looks_encrypted ? encrypted(krelgen::random_bytes(6, 4000)) : plain;
  const fs::path file = dir.write(c.encrypted_name, content);
  const Bytes users = testing_support::bytes_of("the user's own file");
  dir.write(c.at_output, users);

  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    WalkOptions options;
    options.jobs = jobs;
    const Walk done = walk(dir.path(), options, c.suffix);
    ASSERT_EQ(done.records.size(), 1u);
    if (c.replaced) {
      EXPECT_EQ(done.summary.failed, 0u);
      EXPECT_TRUE(same_bytes(krelgen::read_file(dir / c.at_output), dadadev::decrypt(content, kModel.keystream(1))));
    } else {
      EXPECT_TRUE(same_bytes(krelgen::read_file(dir / c.at_output), users)) << "kept";
      EXPECT_TRUE(logged(done, "  Kept " + label(dir / c.at_output) + ": a file is already there and " +
                                   label(file.filename()) + " does not look encrypted, so it is not replaced."))
          << ::testing::PrintToString(done.log.messages);
      EXPECT_EQ(done.summary.failed, 1u) << "the summary tells";
      EXPECT_EQ(done.records[0].outcome, FileOutcome::failed);
      EXPECT_FALSE(done.records[0].error.empty());
    }
    EXPECT_TRUE(same_bytes(krelgen::read_file(file), content));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, WalkAtOutputName,
    ::testing::Values(KeepCase{"NotEncryptedOutputKept", "todo.txt.Krel", false, ".Krel", "todo.txt", false},
                      KeepCase{"NotEncryptedCopyKept", "todo.txt.Krel", false, ".Krel", "todo.already_cleartext.txt",
                               false},
                      KeepCase{"OtherSuffixKept", "thesis.txt.bak", false, ".bak", "thesis.txt", false},
                      KeepCase{"EarlierOutputReplaced", "photo.png.Krel", true, ".Krel", "photo.png", true}),
    [](const auto& info) { return std::string(info.param.name); });

// x.txt.Krel, x.txt.KREL and x.txt.krel: the first in walk order takes the
// output name, the others fail with their reason; nothing is replaced.
TEST(WalkOneName, TheFirstFileTakesTheOutputNameAndTheOthersFail) {
#ifdef _WIN32
  GTEST_SKIP() << "one name on Windows";
#else
  for (const unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE(jobs);
    const TempDir dir;
    std::map<std::string, Bytes> plain;
    for (const char* name : {"x.txt.Krel", "x.txt.KREL", "x.txt.krel"}) {
      plain[name] = krelgen::random_bytes(plain.size() + 30, 3000);
      dir.write(name, encrypted(plain[name]));
    }
    WalkOptions options;
    options.jobs = jobs;
    const Walk done = walk(dir.path(), options);
    ASSERT_EQ(done.records.size(), 3u);
    EXPECT_EQ(done.summary.fully_decrypted, 1u);
    EXPECT_EQ(done.summary.failed, 2u);
    const FileRecord& first = done.records[0];
    ASSERT_EQ(first.outcome, FileOutcome::decrypted);
    EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "x.txt"), plain[first.file.filename().string()]));
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(done.records[i].outcome, FileOutcome::failed);
      const std::string line = "  Error processing " + label(done.records[i].file) + ": its output name " +
                               label(dir / "x.txt") + " was already written for " + label(first.file) +
                               " in this run";
      EXPECT_TRUE(logged(done, line)) << line << ::testing::PrintToString(done.log.messages);
    }
  }
#endif
}

}  // namespace
