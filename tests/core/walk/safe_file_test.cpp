// The one way the tool writes a report, a saved keystream or a saved log.

#include "dadadev/safe_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::FileAccess;
using dadadev::SafeFileWriter;
using dadadev::UnsafeTargetError;
using dadadev::WriteGuard;
using testing_support::bytes_of;
using testing_support::label;
using testing_support::TempDir;
using ::testing::HasSubstr;

#ifndef _WIN32

// Every regular file below `root` with its bytes, and every link with its
// target: what a refused write must leave exactly as it was.
std::map<std::string, std::string> state_of(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = label(entry.path());
    if (entry.is_symlink())
      state[key] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) {
      const Bytes bytes = krelgen::read_file(entry.path());
      state[key] = std::string(bytes.begin(), bytes.end());
    } else if (entry.is_directory())
      state[key] = "folder";
    else
      state[key] = "special";
  }
  return state;
}

// A run's surroundings: START with an encrypted file, a pair, a keystream file.
struct Scene {
  TempDir dir;
  fs::path start = dir / "start";
  fs::path encrypted = dir.write("start/letter.doc.Krel", bytes_of("ENCRYPTED"));
  fs::path cleartext = dir.write("backup/letter.doc", bytes_of("CLEARTEXT"));
  fs::path keystream = dir.write("saved.keystream", bytes_of("KEYSTREAM"));
  fs::path under_start = dir.write("start/notes.txt", bytes_of("USER NOTES"));
  fs::path reference = dir / "reference";
  WriteGuard guard{{cleartext, keystream, encrypted}, {start, reference}, {".locked"}};
  Scene() { fs::create_directories(reference); }
};

struct TargetCase {
  std::string name;
  std::function<fs::path(const Scene&)> make;  // the target, made
  std::string reason;                          // a part of the refusal
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RefusedTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RefusedTarget, IsRefusedBeforeAndNothingChanges) {
  const Scene scene;
  const fs::path target = GetParam().make(scene);
  const auto before = state_of(scene.dir.path());
  EXPECT_THAT(dadadev::unsafe_target_reason(target, scene.guard), HasSubstr(GetParam().reason));
  try {
    dadadev::write_file_safely(target, bytes_of("{\"report\":1}\n"), scene.guard, FileAccess::shared);
    ADD_FAILURE() << "written";
  } catch (const UnsafeTargetError& error) {
    EXPECT_THAT(error.what(), HasSubstr("cannot write " + label(target) + ": "));
    EXPECT_THAT(error.reason(), HasSubstr(GetParam().reason));
  }
  EXPECT_EQ(state_of(scene.dir.path()), before);  // no temporary file left either
}

fs::path link_to(const Scene& s, const fs::path& to, const char* name) {
  fs::create_symlink(to, s.dir / name);
  return s.dir / name;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedTarget,
    ::testing::Values(
        TargetCase{"LinkToAnEncryptedFile", [](const Scene& s) { return link_to(s, s.encrypted, "r.json"); },
                   "it is a symbolic link"},
        TargetCase{"DanglingLink", [](const Scene& s) { return link_to(s, s.dir / "nowhere", "r.json"); },
                   "it is a symbolic link"},
        TargetCase{"ThePairsCleartext", [](const Scene& s) { return s.cleartext; }, "a file this run reads"},
        TargetCase{"AHardLinkToTheKeystreamFile",
                   [](const Scene& s) {
                     fs::create_hard_link(s.keystream, s.dir / "alias.json");
                     return s.dir / "alias.json";
                   },
                   "a file this run reads"},
        TargetCase{"TheKeystreamFileByAnotherSpelling",
                   [](const Scene& s) { return s.dir / "backup" / ".." / "saved.keystream"; },
                   "a file this run reads"},
        TargetCase{"AFileUnderStart", [](const Scene& s) { return s.under_start; }, "which this run reads"},
        TargetCase{"AFileUnderStartThroughALinkedFolder",
                   [](const Scene& s) {
                     fs::create_directory_symlink(s.start, s.dir / "alias");
                     return s.dir / "alias" / "notes.txt";
                   },
                   "which this run reads"},
        TargetCase{"AFileInAReferenceFolder",
                   [](const Scene& s) { return s.dir.write("reference/letter.doc", bytes_of("KNOWN")); },
                   "which this run reads"},
        TargetCase{"ANewNameEndingWithKrel", [](const Scene& s) { return s.dir / "report.KREL"; },
                   "name is that of an encrypted file"},
        TargetCase{"ANewNameEndingWithTheRunsSuffix", [](const Scene& s) { return s.dir / "log.LOCKED"; },
                   "(it ends with .locked)"},
        TargetCase{"AFolder",
                   [](const Scene& s) {
                     fs::create_directories(s.dir / "reports");
                     return s.dir / "reports";
                   },
                   "it is a folder, not a file"},
        TargetCase{"AFifo",
                   [](const Scene& s) {
                     if (::mkfifo((s.dir / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     return s.dir / "pipe";
                   },
                   "it is a FIFO (named pipe), not a regular file"},
        TargetCase{"ASocket",
                   [](const Scene& s) {
                     const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     const std::string path = (s.dir / "sock").string();
                     path.copy(address.sun_path, sizeof address.sun_path - 1);
                     if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                       throw std::runtime_error("bind");
                     ::close(fd);
                     return s.dir / "sock";
                   },
                   "it is a socket, not a regular file"},
        TargetCase{"ADevice", [](const Scene&) { return fs::path("/dev/null"); }, "it is a device, not a regular file"},
        TargetCase{"AMissingFolder", [](const Scene& s) { return s.dir / "nowhere" / "r.json"; }, "does not exist"},
        TargetCase{"NoName", [](const Scene& s) { return s.dir / "backup" / ".."; }, "it names no file"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

// A new name below START is no input: nothing is replaced there.
TEST(SafeFile, WritesANewFileAndReplacesAnOldOneWhole) {
  const Scene scene;
  const fs::path fresh = scene.start / "report.json";
  dadadev::write_file_safely(fresh, bytes_of("first"), scene.guard, FileAccess::shared);
  EXPECT_EQ(krelgen::read_file(fresh), bytes_of("first"));
  const fs::path old = scene.dir.write("report.json", bytes_of("an older, longer report"));
  dadadev::write_file_safely(old, bytes_of("second"), scene.guard, FileAccess::shared);
  EXPECT_EQ(krelgen::read_file(old), bytes_of("second"));
  EXPECT_EQ(std::distance(fs::directory_iterator(scene.dir.path()), fs::directory_iterator()), 5)
      << "a temporary file was left behind";
}

TEST(SafeFile, ANewFileIsNoWiderThanAskedLessTheUmask) {
  const TempDir dir;
  const mode_t old_mask = ::umask(027);
  dadadev::write_file_safely(dir / "report.json", bytes_of("r"), {}, FileAccess::shared);
  dadadev::write_file_safely(dir / "infection.keystream", bytes_of("k"), {}, FileAccess::owner_only);
  ::umask(old_mask);
  struct stat report {}, keystream {};
  ASSERT_EQ(::stat((dir / "report.json").c_str(), &report), 0);
  ASSERT_EQ(::stat((dir / "infection.keystream").c_str(), &keystream), 0);
  EXPECT_EQ(report.st_mode & 07777, 0640u);
  EXPECT_EQ(keystream.st_mode & 07777, 0600u);
}

// What stands at the name is looked at again as the file takes it.
struct SwapCase {
  std::string name;
  std::function<void(const Scene&, const fs::path&)> swap;  // puts something at the target
  bool refused;
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedTarget : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwappedTarget, AtTheFinalRename) {
  const Scene scene;
  const fs::path target = scene.dir / "report.json";
  SafeFileWriter file(target, scene.guard, FileAccess::shared);
  file.write(bytes_of("new report"));
  GetParam().swap(scene, target);
  const auto before = state_of(scene.dir.path());
  if (GetParam().refused) {
    EXPECT_THROW(file.commit(true), UnsafeTargetError);
    auto after = state_of(scene.dir.path());
    EXPECT_EQ(after, before);
  } else {
    file.commit(true);
    // The link itself is replaced: nothing is written through it.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(krelgen::read_file(target), bytes_of("new report"));
    EXPECT_EQ(krelgen::read_file(scene.encrypted), bytes_of("ENCRYPTED"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, SwappedTarget,
    ::testing::Values(SwapCase{"AFifo", [](const Scene&, const fs::path& t) { ::mkfifo(t.c_str(), 0600); }, true},
                      SwapCase{"AFolder", [](const Scene&, const fs::path& t) { fs::create_directory(t); }, true},
                      SwapCase{"AHardLinkToAnInput",
                               [](const Scene& s, const fs::path& t) { fs::create_hard_link(s.cleartext, t); }, true},
                      SwapCase{"ALinkToAnEncryptedFile",
                               [](const Scene& s, const fs::path& t) { fs::create_symlink(s.encrypted, t); }, false}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

TEST(SafeFile, ASuffixLearnedLaterIsCheckedAtTheRename) {
  const TempDir dir;
  {
    SafeFileWriter file(dir / "notes.locked", {}, FileAccess::owner_only);
    file.add_suffix(".LOCKED");
    EXPECT_THROW(file.commit(false), UnsafeTargetError);
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the temporary file is removed";
}

// The folder checked is the folder written: one renamed away and replaced by
// a link meanwhile does not send the file through the link.
TEST(SafeFile, TheFolderIsHeldFromCheckToRename) {
  const TempDir dir;
  fs::create_directories(dir / "reports");
  fs::create_directories(dir / "elsewhere");
  SafeFileWriter file(dir / "reports" / "r.json", {}, FileAccess::shared);
  file.write(bytes_of("r"));
  fs::rename(dir / "reports", dir / "reports.old");
  fs::create_directory_symlink(dir / "elsewhere", dir / "reports");
  file.commit(true);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(krelgen::read_file(dir / "reports.old" / "r.json"), bytes_of("r"));
}

// A write that fails half-way (here past the file size limit the process
// is allowed: the file system refuses the rest) leaves the old file whole
// and no temporary file.
TEST(SafeFile, AFailureHalfWayLeavesTheOldFileWhole) {
  const TempDir dir;
  const fs::path target = dir.write("report.json", bytes_of("the old report"));
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
    try {
      dadadev::write_file_safely(target, Bytes(64 * 1024, 'x'), {}, FileAccess::shared);
    } catch (const std::system_error& error) {
      ::_exit(std::string(error.what()).starts_with(label(target) + ": ") ? 0 : 92);
    }
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no limit, 91: written, 92: the message names no file";
  EXPECT_EQ(krelgen::read_file(target), bytes_of("the old report"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Root writes anywhere: the refusal is seen by an unprivileged user only.
TEST(SafeFile, AFolderTheUserCannotWriteIsRefusedBeforeAnythingIsMade) {
  const TempDir dir;
  fs::create_directories(dir / "locked");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(90);
    const fs::path target = dir / "locked" / "r.json";
    if (dadadev::unsafe_target_reason(target, {}).find("cannot be written: Permission denied") == std::string::npos)
      ::_exit(91);
    try {
      dadadev::write_file_safely(target, bytes_of("r"), {}, FileAccess::shared);
    } catch (const UnsafeTargetError&) {
      ::_exit(0);
    }
    ::_exit(92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no privileges dropped, 91: not refused early, 92: not refused";
  EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

struct InputCase {
  std::string name;
  std::function<fs::path(const TempDir&)> make;
  std::string problem;
};
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputProblem : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputProblem, SaysWhatStandsThere) {
  const TempDir dir;
  EXPECT_EQ(dadadev::input_file_problem(GetParam().make(dir)), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InputProblem,
    ::testing::Values(InputCase{"ARegularFile", [](const TempDir& d) { return d.write("f", bytes_of("x")); }, ""},
                      InputCase{"ALinkToOne",
                                [](const TempDir& d) {
                                  fs::create_symlink(d.write("f", bytes_of("x")), d / "l");
                                  return d / "l";
                                },
                                ""},
                      InputCase{"Missing", [](const TempDir& d) { return d / "none"; }, "does not exist"},
                      InputCase{"ADanglingLink",
                                [](const TempDir& d) {
                                  fs::create_symlink(d / "none", d / "l");
                                  return d / "l";
                                },
                                "is a dangling symbolic link"},
                      InputCase{"AFolder", [](const TempDir& d) { return d.path(); }, "is a folder, not a file"},
                      InputCase{"AFifo",
                                [](const TempDir& d) {
                                  ::mkfifo((d / "p").c_str(), 0600);
                                  return d / "p";
                                },
                                "is a FIFO (named pipe), not a regular file"},
                      InputCase{"ADevice", [](const TempDir&) { return fs::path("/dev/zero"); },
                                "is a device, not a regular file"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

#endif

}  // namespace
