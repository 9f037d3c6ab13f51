// What `dadadev recover` says: a log that cannot be written stops the run,
// names in the log are escaped while the report keeps them, and refusals
// say what is wrong with what.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#ifndef _WIN32
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#endif

#include "app.hpp"
#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::lines_of;
using cli_testing::run_cli;
using dadadev::Bytes;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 91;

Bytes krel_encrypt(Bytes plain) {
  krelgen::KrelModel(kInfection).apply(plain, 0);
  return plain;
}

// A start folder with encrypted files in two folders, and a keystream saved
// for them.
struct Infected {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path keystream_file = dir / "saved.keystream";

  Infected() {
    dir.write(fs::path("infected") / "one.doc.Krel", krel_encrypt(krelgen::random_bytes(1, 3000)));
    dir.write(fs::path("infected") / "sub" / "two.doc.Krel", krel_encrypt(krelgen::random_bytes(2, 3000)));
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(1);
    dadadev::save_keystream_file(keystream_file, saved, ".Krel", testing_support::origins_of(saved));
  }

  [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> all{"recover", label(start), "--keystream", label(keystream_file), "--jobs", "1", "--yes"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

// Standard output that takes `lines` lines and then fails, as a disk that
// fills up does.
class FailingOutput : public std::streambuf {
 public:
  explicit FailingOutput(std::size_t lines) : left_(lines) {}
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (left_ == 0) return traits_type::eof();
    text_.push_back(traits_type::to_char_type(c));
    if (c == '\n') --left_;
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize put = 0;
    while (put < n && overflow(traits_type::to_int_type(s[put])) != traits_type::eof()) ++put;
    return put;
  }

 private:
  std::size_t left_;
  std::string text_;
};

TEST(RecoverLog, ALogThatCannotBeWrittenStopsTheRunAndSaysSoOnStandardError) {
  const Infected tree;
  // The run's first four lines reach the log; the first file's does not.
  FailingOutput output(4);
  std::ostream out(&output);
  std::ostringstream err;
  const int status = dadadev::cli::run(tree.args(), out, err);

  EXPECT_NE(status, 0);
  EXPECT_NE(status, 3) << "not a walk that completed";
  EXPECT_THAT(err.str(), StartsWith("error: the log could not be written to standard output"));
  EXPECT_EQ(lines_of(output.text()).size(), 4U);
  // Nothing is written once the log is lost: no file is handled unsaid.
  EXPECT_FALSE(fs::exists(tree.start / "one.doc"));
  EXPECT_FALSE(fs::exists(tree.start / "sub" / "two.doc"));
}

// Refusals say what is wrong with what, before anything is read or written.
struct RefusalCase {
  const char* name;
  std::function<std::vector<std::string>(const Infected&)> prepare;
  std::function<std::string(const Infected&)> err;  ///< all of standard error
  bool unprivileged = false;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RecoverRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RecoverRefusal, NamesWhatIsRefusedAndWhy) {
  const Infected tree;
  const std::vector<std::string> args = GetParam().prepare(tree);
  CliRun run;
#ifndef _WIN32
  if (GetParam().unprivileged) {
    cli_testing::open_to_all(tree.dir.path());
    fs::permissions(tree.start, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write |
                                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
    run = cli_testing::run_cli_unprivileged(args);
    fs::permissions(tree.start, fs::perms::all);
  } else
#endif
    run = run_cli(args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, GetParam().err(tree));
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(tree.start / "one.doc"));
}

std::vector<std::string> with_jobs(const Infected& t, const char* jobs) {
  return {"recover", label(t.start), "--keystream", label(t.keystream_file), "--jobs", jobs, "--yes"};
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RecoverRefusal,
    ::testing::Values(
        RefusalCase{"JobsNotANumber", [](const Infected& t) { return with_jobs(t, "abc"); },
                    [](const Infected&) {
                      return std::string("--jobs: must be a whole number from 1 to 256, not abc\n"
                                         "Run with --help for more information.\n");
                    }},
        RefusalCase{"JobsZero", [](const Infected& t) { return with_jobs(t, "0"); },
                    [](const Infected&) {
                      return std::string("--jobs: must be a whole number from 1 to 256, not 0\n"
                                         "Run with --help for more information.\n");
                    }},
        RefusalCase{"JobsBeyondTheRange", [](const Infected& t) { return with_jobs(t, "257"); },
                    [](const Infected&) {
                      return std::string("--jobs: must be a whole number from 1 to 256, not 257\n"
                                         "Run with --help for more information.\n");
                    }},
        RefusalCase{"StartMissing",
                    [](const Infected& t) {
                      return std::vector<std::string>{"recover", label(t.dir / "gone"), "--keystream",
                                                      label(t.keystream_file), "--yes"};
                    },
                    [](const Infected& t) {
                      return "error: Invalid path: Start path must be an existing directory: " + label(t.dir / "gone") +
                             "\n";
                    }},
        RefusalCase{"StartNamedWithAControlCharacter",
                    [](const Infected& t) {
                      return std::vector<std::string>{"recover", label(t.dir / "go\x1bne"), "--keystream",
                                                      label(t.keystream_file), "--yes"};
                    },
                    [](const Infected& t) {
                      return "error: Invalid path: Start path must be an existing directory: " + label(t.dir / "go") +
                             "\\x1bne\n";
                    }},
#ifndef _WIN32
        RefusalCase{"StartThatCannotBeListed", [](const Infected& t) { return t.args(); },
                    [](const Infected& t) {
                      return "error: Invalid path: The start folder cannot be listed (Permission denied): " +
                             label(t.start) + "\n";
                    },
                    true},
        RefusalCase{"OutputADanglingLink",
                    [](const Infected& t) {
                      fs::create_symlink(t.dir / "nowhere" / "cases", t.dir / "out");
                      return t.args({"--output", label(t.dir / "out")});
                    },
                    [](const Infected& t) {
                      return "error: Invalid output folder: The output folder is a link to nothing; a link is never "
                             "followed to make a folder, so it is refused: " +
                             label(t.dir / "out") + "\n";
                    }},
#endif
        RefusalCase{"OutputAFile",
                    [](const Infected& t) {
                      t.dir.write("out", testing_support::bytes_of("a file"));
                      return t.args({"--output", label(t.dir / "out")});
                    },
                    [](const Infected& t) {
                      return "error: Invalid output folder: The output folder is a file: " + label(t.dir / "out") + "\n";
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST(RecoverStart, ANameThatBeginsWithABlankIsAFolderLikeAnyOther) {
  const Infected tree;
  const fs::path blank = tree.dir / "  infected ";
  fs::rename(tree.start, blank);
  // A folder named without the blanks stands beside it: the exact name wins.
  fs::create_directories(tree.dir / "infected");
  const std::string given = label(tree.dir.path()) + "/  infected ";
  const CliRun run = run_cli({"recover", given, "--keystream", label(tree.keystream_file), "--yes"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(run.out), Contains("Starting decryption at: " + given));
  EXPECT_TRUE(fs::exists(blank / "one.doc"));
  EXPECT_TRUE(fs::exists(blank / "sub" / "two.doc"));
}

TEST(RecoverStart, BlanksAroundAnExistingFolderAreStillDropped) {
  const Infected tree;
  const CliRun run = run_cli({"recover", "  " + label(tree.start) + "\t", "--keystream", label(tree.keystream_file), "--yes"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(tree.start / "one.doc"));
}

// The program as it runs: standard output on a full device, or closed.
struct OutputCase {
  const char* name;
  std::function<void()> redirect;  ///< in the child, before the run
  const char* reason;
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

class RecoverStandardOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RecoverStandardOutput, ThatFailsMakesTheRunFailWithALineOnStandardError) {
  const Infected tree;
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  std::cout.flush();
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(err_pipe[0]);
    ::dup2(err_pipe[1], STDERR_FILENO);
    GetParam().redirect();
    const int status = dadadev::cli::run(tree.args(), std::cout, std::cerr);
    std::cerr.flush();
    ::_exit(status);
  }
  ::close(err_pipe[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t got; (got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(got));
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the program is not killed by its output";
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_THAT(err, StartsWith("error: the log could not be written to standard output"));
  EXPECT_THAT(err, HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RecoverStandardOutput,
    ::testing::Values(OutputCase{"DevFull",
                                 [] {
                                   const int full = ::open("/dev/full", O_WRONLY);
                                   ::dup2(full, STDOUT_FILENO);
                                 },
                                 "No space left on device"},
                      // Held as the program's entry holds it: no file opened
                      // later takes its number.
                      OutputCase{"Closed",
                                 [] {
                                   ::close(STDOUT_FILENO);
                                   dadadev::cli::hold_standard_streams();
                                 },
                                 "Bad file descriptor"},
                      OutputCase{"PipeWithoutReader",
                                 [] {
                                   int ends[2];
                                   if (::pipe(ends) != 0) ::_exit(97);
                                   ::close(ends[0]);
                                   ::dup2(ends[1], STDOUT_FILENO);
                                   // As the program's entry does.
                                   ::signal(SIGPIPE, SIG_IGN);
                                 },
                                 "Broken pipe"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names with control characters or bytes that are not UTF-8: escaped in
// every line of the log, kept in the report.
struct NameCase {
  const char* name;
  std::string file;   ///< the encrypted file's name, suffix aside
  std::string shown;  ///< as the log shows it
  std::string reported;  ///< as the report holds it (UTF-8)
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class RecoverNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecoverNames, AreEscapedInTheLogAndKeptInTheReport) {
  const NameCase& c = GetParam();
  const Infected tree;
  const fs::path folder = tree.start / "sub";
  const fs::path file = tree.dir.write(fs::path("infected") / "sub" / (c.file + ".Krel"),
                                       krel_encrypt(krelgen::random_bytes(3, 2000)));
  const fs::path report = tree.dir / "report.jsonl";
  const CliRun run = run_cli(tree.args({"--report", label(report)}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::string folder_shown = label(folder) + "/";
  std::vector<std::string> named;
  for (const std::string& line : lines_of(run.out))
    if (line.find(c.shown) != std::string::npos) named.push_back(line);
  EXPECT_THAT(named, Contains("Found encrypted file: " + folder_shown + c.shown + ".Krel")) << run.out;
  EXPECT_THAT(named, Contains("  Decrypted " + folder_shown + c.shown + " successfully.")) << run.out;
  // Every line the name could have broken is whole: each starts as a line
  // of the log does.
  for (const std::string& line : lines_of(run.out))
    EXPECT_THAT(line, ::testing::AnyOf(StartsWith("  "), StartsWith("Found encrypted file: "), StartsWith("Starting "),
                                      StartsWith("Loaded "), StartsWith("Krel "), StartsWith("Keystream "),
                                      StartsWith("Finished. "), StartsWith("Summary: ")))
        << line;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);

  std::ifstream in(report);
  bool reported = false;
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("file") && record["file"] == label(folder) + "/" + c.reported + ".Krel") {
      reported = true;
      EXPECT_EQ(record["output"], label(folder) + "/" + c.reported);
    }
  }
  EXPECT_TRUE(reported) << "the report holds the name as it is";
  EXPECT_TRUE(fs::exists(folder / c.file)) << "the output bears the exact name";
}

INSTANTIATE_TEST_SUITE_P(
    Names, RecoverNames,
    ::testing::Values(
        NameCase{"LineFeedForgingALine", "a\nFound encrypted file: b.doc", "a\\nFound encrypted file: b.doc",
                 "a\nFound encrypted file: b.doc"},
        NameCase{"CarriageReturn", "x\ry.doc", "x\\ry.doc", "x\ry.doc"},
        NameCase{"TerminalEscape", "\x1b]0;owned\x07\x1b[2J.doc", "\\x1b]0;owned\\x07\\x1b[2J.doc",
                 "\x1b]0;owned\x07\x1b[2J.doc"},
        NameCase{"Delete", "del\x7f.doc", "del\\x7f.doc", "del\x7f.doc"},
        NameCase{"C1Control", "csi\xC2\x9B" "2J.doc", "csi\\u009b2J.doc", "csi\xC2\x9B" "2J.doc"},
        NameCase{"RightToLeftOverride", "invoice\xE2\x80\xAE" "cod.exe", "invoice\\u202ecod.exe",
                 "invoice\xE2\x80\xAE" "cod.exe"},
        // The report cannot hold bytes that are not UTF-8: U+FFFD stands there.
        NameCase{"InvalidUtf8", "caf\xE9.doc", "caf\\xe9.doc", "caf\xEF\xBF\xBD.doc"},
        NameCase{"Backslash", "a\\nb.doc", "a\\\\nb.doc", "a\\nb.doc"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
