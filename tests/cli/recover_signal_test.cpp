// The built program stopped by real signals in the middle of a walk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using cli_testing::lines_of;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 5150;
constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileSize = std::size_t{32} << 20;

Bytes plain(std::size_t index) { return krelgen::random_bytes(300 + index, kFileSize); }

Bytes encrypted(std::size_t index) {
  Bytes bytes = plain(index);
  krelgen::KrelModel(kInfection).apply(bytes, 0);
  return bytes;
}

// Large files, so that the walk takes long enough to be caught in the
// middle of one; written once for the whole suite (the runs only read them).
class RecoverSignal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempDir;
    for (std::size_t i = 0; i < kFiles; ++i)
      tree_->write(fs::path("infected") / ("folder" + std::to_string(i)) / ("file" + std::to_string(i) + ".bin.Krel"),
                   encrypted(i));
    const std::size_t blocks = (kFileSize + CHUNK_SIZE - 1) / CHUNK_SIZE;
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(blocks);
    dadadev::save_keystream_file(keystream(), saved, ".Krel", testing_support::origins_of(saved));
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  void SetUp() override {
    // What an earlier run of the suite wrote goes.
    for (std::size_t i = 0; i < kFiles; ++i) fs::remove(output(i));
    for (const fs::path& left : temporary_files()) fs::remove(left);
    fs::remove(tree_->path() / "out.txt");
    fs::remove(tree_->path() / "err.txt");
  }

  static fs::path start() { return tree_->path() / "infected"; }
  static fs::path keystream() { return tree_->path() / "saved.keystream"; }
  static fs::path input(std::size_t i) {
    return start() / ("folder" + std::to_string(i)) / ("file" + std::to_string(i) + ".bin.Krel");
  }
  static fs::path output(std::size_t i) {
    return start() / ("folder" + std::to_string(i)) / ("file" + std::to_string(i) + ".bin");
  }

  // Starts `dadadev recover` with the signals at their defaults, standard
  // output and error in files.
  static pid_t start_program() {
    const std::string out = (tree_->path() / "out.txt").string();
    const std::string err = (tree_->path() / "err.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test run in the background may have SIGINT ignored: the program
    // would keep it so.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const std::string program = DADADEV_PROGRAM;
    std::vector<std::string> args = {program, "recover", start().string(), "--keystream", keystream().string(),
                                     "--yes"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failed = posix_spawn(&child, program.c_str(), &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) throw std::runtime_error("cannot start " + program);
    return child;
  }

  static std::vector<fs::path> temporary_files() {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(start(), error); !error && entry != fs::end(entry);
         entry.increment(error))
      if (entry->path().filename().string().ends_with(".tmp")) found.push_back(entry->path());
    return found;
  }

  // Whether `child` holds an output open that has no name yet: a named
  // temporary file, or an unnamed one (O_TMPFILE), which the system shows as
  // "FOLDER/#INODE (deleted)".
  static bool writes_an_output(pid_t child) {
    if (!temporary_files().empty()) return true;
    const fs::path descriptors = fs::path("/proc") / std::to_string(child) / "fd";
    std::error_code error;
    for (auto entry = fs::directory_iterator(descriptors, error); !error && entry != fs::end(entry);
         entry.increment(error)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(entry->path(), unreadable).string();
      if (!unreadable && target.starts_with(start().string()) && target.ends_with(" (deleted)")) return true;
    }
    return false;
  }

  // Waits until the program writes an output; false when it ended first.
  static bool wait_for_temporary_file(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (writes_an_output(child)) return true;
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  static int wait_for_exit(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  static std::string text_of(const char* name) {
    const Bytes bytes = krelgen::read_file(tree_->path() / name);
    return {bytes.begin(), bytes.end()};
  }

  // Every output present is whole and right; the encrypted files are as
  // they were. Returns how many outputs there are.
  static std::size_t check_files() {
    std::size_t outputs = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
      EXPECT_TRUE(same_bytes(krelgen::read_file(input(i)), encrypted(i))) << label(input(i)) << " was only read";
      if (!fs::exists(output(i))) continue;
      ++outputs;
      EXPECT_TRUE(same_bytes(krelgen::read_file(output(i)), plain(i))) << label(output(i));
    }
    return outputs;
  }

  static TempDir* tree_;
};

TempDir* RecoverSignal::tree_ = nullptr;

struct SignalCase {
  const char* name;
  int signal;
  int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class RecoverStoppedBySignal : public RecoverSignal, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(RecoverStoppedBySignal, StopsCleanlyLogsWhereAndExitsWithTheSignalsStatus) {
  const pid_t child = start_program();
  if (!wait_for_temporary_file(child)) {
    wait_for_exit(child);
    FAIL() << "the program ended before an output was being written:\n" << text_of("out.txt") << text_of("err.txt");
  }
  ASSERT_EQ(kill(child, GetParam().signal), 0);
  EXPECT_EQ(wait_for_exit(child), GetParam().status);

  EXPECT_THAT(temporary_files(), ::testing::IsEmpty());
  const std::size_t outputs = check_files();
  EXPECT_LT(outputs, kFiles) << "the run was stopped before its end";
  EXPECT_EQ(text_of("err.txt"), "");
  const std::vector<std::string> lines = lines_of(text_of("out.txt"));
  ASSERT_GE(lines.size(), 2u);
  // The line names the first file not handled: it has no output.
  const std::string& stopped = lines[lines.size() - 2];
  bool names_a_file_without_output = false;
  for (std::size_t i = 0; i < kFiles; ++i)
    if (stopped.starts_with("Interrupted at " + label(input(i)) + ": ")) names_a_file_without_output = !fs::exists(output(i));
  EXPECT_TRUE(names_a_file_without_output) << stopped;
  EXPECT_EQ(lines.back(), "Summary: " + std::to_string(outputs) +
                              " fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
}

INSTANTIATE_TEST_SUITE_P(Signals, RecoverStoppedBySignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130}, SignalCase{"Terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both signals reach the program at the same moment: it is stopped while
// they are sent. The first (SIGINT, the lower number, comes first) asks the
// run to stop; the second ends the program before the run gets on: no line
// after the walk's, and the second one's status.
TEST_F(RecoverSignal, ASecondSignalEndsTheProgramAtOnce) {
  const pid_t child = start_program();
  if (!wait_for_temporary_file(child)) {
    wait_for_exit(child);
    FAIL() << "the program ended before an output was being written:\n" << text_of("out.txt") << text_of("err.txt");
  }
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int stopped = 0;
  ASSERT_EQ(waitpid(child, &stopped, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  ASSERT_EQ(kill(child, SIGINT), 0);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  EXPECT_EQ(wait_for_exit(child), 143);

  const std::string out = text_of("out.txt");
  EXPECT_THAT(out, Not(HasSubstr("Interrupted at "))) << "the run never got to say where it stopped";
  EXPECT_THAT(out, Not(HasSubstr("Summary: ")));
  check_files();
}

}  // namespace

#endif
