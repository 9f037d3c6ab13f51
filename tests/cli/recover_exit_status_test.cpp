// Exit statuses of `dadadev recover`, and a run interrupted in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app.hpp"
#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "interrupt.hpp"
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
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 77;

Bytes krel_encrypt(Bytes plain) {
  krelgen::KrelModel(kInfection).apply(plain, 0);
  return plain;
}

// A tree with one encrypted letter, and a keystream saved for it.
struct Tree {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path keystream_file = dir / "saved.keystream";
  Bytes letter = krelgen::random_bytes(21, 5000);
  fs::path letter_enc = dir.write(fs::path("infected") / "letter.doc.Krel", krel_encrypt(letter));

  Tree() {
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(1);
    dadadev::save_keystream_file(keystream_file, saved, ".Krel", testing_support::origins_of(saved));
    // Saved for its owner alone: the runs as another user read it too.
    fs::permissions(keystream_file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  }

  [[nodiscard]] std::vector<std::string> keystream_args() const {
    return {"recover", label(start), "--keystream", label(keystream_file), "--yes"};
  }
};

const std::string kClean = "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.";
const std::string kOneFailed =
    "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 1 failed, not counted as "
    "processed (see the \"Error processing\" lines).";

struct StatusCase {
  const char* name;
  std::function<std::vector<std::string>(const Tree&)> prepare;  ///< changes the tree, gives the command line
  int status;
  Matcher<std::string> last_line;  ///< of standard output
  Matcher<std::string> err;
  Matcher<std::string> out = ::testing::_;
  bool unprivileged = false;  ///< run as a user that root's permissions do not cover
  const char* locked = nullptr;  ///< a folder below START given `locked_mode` for the run
  fs::perms locked_mode = fs::perms::none;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class RecoverExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RecoverExitStatus, TellsHowTheRunEnded) {
  const Tree tree;
  const std::vector<std::string> args = GetParam().prepare(tree);
  CliRun run;
#ifndef _WIN32
  if (GetParam().unprivileged) {
    cli_testing::open_to_all(tree.dir.path());
    if (GetParam().locked != nullptr) fs::permissions(tree.start / GetParam().locked, GetParam().locked_mode);
    run = cli_testing::run_cli_unprivileged(args);
    if (GetParam().locked != nullptr) fs::permissions(tree.start / GetParam().locked, fs::perms::all);
  } else
#endif
    run = run_cli(args);

  EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_THAT(lines.empty() ? std::string() : lines.back(), GetParam().last_line) << run.out;
  EXPECT_THAT(run.err, GetParam().err);
  EXPECT_THAT(run.out, GetParam().out);
}

std::vector<std::string> keystream_run(const Tree& t) { return t.keystream_args(); }

INSTANTIATE_TEST_SUITE_P(
    Runs, RecoverExitStatus,
    ::testing::Values(
        StatusCase{"EveryFileRecovered", keystream_run, 0, kClean, ""},
        // A partial result and a copy of a file that was never encrypted are
        // outputs too: nothing failed.
        StatusCase{"PartialAndCleartextOutputsAreNoFailure",
                   [](const Tree& t) {
                     t.dir.write(fs::path("infected") / "a" / "video.mp4.Krel",
                                 krel_encrypt(krelgen::random_bytes(22, CHUNK_SIZE + 100)));
                     t.dir.write(fs::path("infected") / "b" / "notes.txt.Krel", krelgen::text_bytes(23, 2000));
                     return t.keystream_args();
                   },
                   0,
                   "Summary: 2 fully decrypted, 1 partially decrypted, 1 copied as already cleartext, 0 failed.", ""},
        StatusCase{"ANameOfNothingButTheSuffixFails",
                   [](const Tree& t) {
                     t.dir.write(fs::path("infected") / "sub" / ".Krel", krelgen::random_bytes(24, 64));
                     return t.keystream_args();
                   },
                   3, kOneFailed, "", HasSubstr("nothing but the encryption suffix")},
#ifndef _WIN32
        // A FIFO would block a reader for ever: the walk refuses it and goes on.
        StatusCase{"AFifoFails",
                   [](const Tree& t) {
                     fs::create_directories(t.start / "sub");
                     if (mkfifo((t.start / "sub" / "x.txt.Krel").c_str(), 0644) != 0)
                       throw std::runtime_error("mkfifo failed");
                     return t.keystream_args();
                   },
                   3, kOneFailed, "", HasSubstr("not a regular file")},
        StatusCase{"AnUnreadableFileFails",
                   [](const Tree& t) {
                     const fs::path locked = t.dir.write(fs::path("infected") / "sub" / "locked.doc.Krel",
                                                         krel_encrypt(krelgen::random_bytes(25, 900)));
                     fs::permissions(locked, fs::perms::none);
                     return t.keystream_args();
                   },
                   3, kOneFailed, "", HasSubstr("  Error processing "), true},
        // Nothing is passed over without a line: a folder that cannot be
        // listed, one whose files cannot be examined, a path too long.
        StatusCase{"AFolderThatCannotBeListedFails",
                   [](const Tree& t) {
                     t.dir.write(fs::path("infected") / "locked" / "inner.doc.Krel",
                                 krel_encrypt(krelgen::random_bytes(27, 900)));
                     return t.keystream_args();
                   },
                   3, kOneFailed, "",
                   AllOf(HasSubstr("\nError processing folder "),
                         HasSubstr("/locked: the folder cannot be listed: Permission denied; nothing below it was "
                                   "handled.\n"),
                         HasSubstr("Finished. Processed 1 files.\n")),
                   true, "locked", fs::perms::none},
        StatusCase{"AFolderThatCannotBeEnteredFails",
                   [](const Tree& t) {
                     t.dir.write(fs::path("infected") / "shut" / "inner.doc.Krel",
                                 krel_encrypt(krelgen::random_bytes(28, 900)));
                     return t.keystream_args();
                   },
                   3, kOneFailed, "",
                   HasSubstr("/shut: the folder cannot be listed: Permission denied; nothing below it was handled.\n"),
                   true, "shut",
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
        // Folders are opened through the one above them: a path longer than
        // the system takes whole is recovered, not passed over.
        StatusCase{"APathTooLongIsRecovered",
                   [](const Tree& t) {
                     fs::path deep = t.start;
                     int folder = ::open(t.start.c_str(), O_RDONLY | O_DIRECTORY);
                     const std::string part(250, 'p');
                     for (int depth = 0; depth < 20 && folder >= 0; ++depth) {
                       ::mkdirat(folder, part.c_str(), 0755);
                       const int inner = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
                       ::close(folder);
                       folder = inner;
                     }
                     const int file = ::openat(folder, "deep.doc.Krel", O_WRONLY | O_CREAT, 0644);
                     ::close(folder);
                     if (file < 0 || ::write(file, "0123456789", 10) != 10) throw std::runtime_error("no deep file");
                     ::close(file);
                     return t.keystream_args();
                   },
                   0, "Summary: 2 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.",
                   "", HasSubstr("/deep.doc successfully.\n")},
#endif
        StatusCase{"UnprovedPair",
                   [](const Tree& t) {
                     const fs::path clear = t.dir.write("letter.doc", krelgen::random_bytes(26, 5000));
                     return std::vector<std::string>{"recover", label(t.start), "--pair", label(clear),
                                                     label(t.letter_enc), "--yes"};
                   },
                   1, "No keystream generated from the provided cleartext/encrypted pair. Aborting.", ""},
        StatusCase{"NoStockFileOnTheDrive",
                   [](const Tree& t) {
                     fs::create_directories(t.dir / "drive");
                     return std::vector<std::string>{"recover",        label(t.start),          "--builtin",
                                                     "--windows-root", label(t.dir / "drive"), "--yes"};
                   },
                   1, "No keystream generated. Aborting.", ""},
        // Refusals keep the title of the check: the text alone does not say
        // which file is missing. Its line breaks become blanks.
        StatusCase{"MissingCleartext",
                   [](const Tree& t) {
                     return std::vector<std::string>{"recover", label(t.start), "--pair",
                                                     label(t.dir / "gone.doc"), label(t.letter_enc), "--yes"};
                   },
                   2, "",
                   AllOf(StartsWith("error: Invalid cleartext file: File not found: "), EndsWith("gone.doc\n"))},
        StatusCase{"StartIsNoFolder",
                   [](const Tree& t) {
                     return std::vector<std::string>{"recover", label(t.letter_enc), "--keystream",
                                                     label(t.keystream_file), "--yes"};
                   },
                   2, "",
                   AllOf(StartsWith("error: Invalid path: Start path must be an existing directory: "),
                         EndsWith("letter.doc.Krel\n"))},
        StatusCase{"DisclaimerNotAccepted",
                   [](const Tree& t) {
                     std::vector<std::string> args = t.keystream_args();
                     args.pop_back();
                     return args;
                   },
                   2, "", HasSubstr("run again with --yes")},
        StatusCase{"NoKeystreamSource",
                   [](const Tree& t) { return std::vector<std::string>{"recover", label(t.start), "--yes"}; }, 2,
                   "", HasSubstr("give one of --pair")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverExitStatus, HelpListsEveryStatus) {
  const CliRun help = run_cli({"recover", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* row : {"    0  every encrypted file", "    1  no keystream", "    2  input refused",
                          "    3  the walk completed, but some files failed", "  130  interrupted by Ctrl+C (SIGINT)",
                          "  143  interrupted by SIGTERM"})
    EXPECT_THAT(help.out, HasSubstr(row));
}

// Standard output that acts once a given line has been written, as a
// signal arriving at that moment would.
class ActOnLine : public std::streambuf {
 public:
  ActOnLine(std::string line, std::function<void()> action) : line_(std::move(line)), action_(std::move(action)) {}

  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    text_.push_back(traits_type::to_char_type(c));
    if (c == '\n') {
      const std::size_t begin = text_.rfind('\n', text_.size() - 2);
      const std::string_view last = std::string_view(text_).substr(begin == std::string::npos ? 0 : begin + 1);
      if (last.substr(0, last.size() - 1) == line_) action_();
    }
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  std::string line_;
  std::function<void()> action_;
  std::string text_;
};

std::atomic<int> ended_with{0};
void record_end(int status) noexcept { ended_with.store(status); }

// Three files, one per folder, so that the walk's order is fixed; each
// longer than one read, so that the one in hand has a temporary file open.
struct ThreeFiles {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path first = dir.write(fs::path("infected") / "first.bin.Krel", krel_encrypt(plain(1)));
  fs::path second = dir.write(fs::path("infected") / "a" / "second.bin.Krel", krel_encrypt(plain(2)));
  fs::path third = dir.write(fs::path("infected") / "a" / "b" / "third.bin.Krel", krel_encrypt(plain(3)));
  fs::path keystream_file = dir / "saved.keystream";

  ThreeFiles() {
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(4);
    dadadev::save_keystream_file(keystream_file, saved, ".Krel", testing_support::origins_of(saved));
  }

  static Bytes plain(std::uint64_t seed) { return krelgen::random_bytes(100 + seed, 3 * (1 << 20) + 123); }
};

struct Interrupted {
  int status;
  std::string out;
  std::string err;
};

// Runs recover on `args` and asks, as a signal handler does, for the run to
// stop with `status` once `line` is on standard output.
Interrupted run_interrupted(const std::vector<std::string>& args, const std::string& line, int status) {
  ended_with = 0;
  dadadev::cli::Interruption interruption(&record_end);
  ActOnLine out_buffer(line, [&] { interruption.request(status); });
  std::ostream out(&out_buffer);
  std::ostringstream err;
  const dadadev::cli::Terminal terminal{nullptr, false, false, &interruption};
  const int exit_status = dadadev::cli::run(args, out, err, terminal);
  return {exit_status, out_buffer.text(), err.str()};
}

class RecoverInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(RecoverInterrupted, StopsAtTheFileInHandLeavesNoTemporaryFileAndSaysWhere) {
  const ThreeFiles tree;
  const std::map<std::string, Bytes> before = snapshot(tree.start);
  const std::string second = label(tree.second);
  const Interrupted run =
      run_interrupted({"recover", label(tree.start), "--keystream", label(tree.keystream_file), "--jobs", "1", "--yes"},
                      "Found encrypted file: " + second, GetParam());

  EXPECT_EQ(run.status, GetParam());
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(lines_of(run.out),
              ElementsAre("Starting decryption at: " + label(tree.start),
                          "Loaded keystream file: " + label(tree.keystream_file),
                          "Krel encrypted file with suffix: .Krel", "Keystream found (len=4). Walking path...",
                          "Found encrypted file: " + label(tree.first), "  Checking if encrypted: True",
                          "  Decrypted " + label(tree.start / "first.bin") + " successfully.",
                          "Found encrypted file: " + second, "  Checking if encrypted: True",
                          // The rest of the line is the library's wording.
                          StartsWith("Interrupted at " + second + ": "),
                          "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 "
                          "failed."));
  EXPECT_EQ(ended_with, 0);

  EXPECT_TRUE(same_bytes(krelgen::read_file(tree.start / "first.bin"), ThreeFiles::plain(1)));
  std::map<std::string, Bytes> after = snapshot(tree.start);
  after.erase(label(tree.start / "first.bin"));
  EXPECT_EQ(after, before) << "no other file appeared, none changed, no temporary file is left";
}

TEST(RecoverInterrupted, BeforeTheWalkNothingIsWritten) {
  const ThreeFiles tree;
  const std::map<std::string, Bytes> before = snapshot(tree.dir.path());
  const std::string clear = label(tree.dir.write("first.bin", ThreeFiles::plain(1)));
  const std::string enc = label(tree.first);
  const Interrupted run = run_interrupted({"recover", label(tree.start), "--pair", clear, enc, "--yes"},
                                          "  encrypted: " + enc, 143);
  EXPECT_EQ(run.status, 143);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 4u) << run.out;
  EXPECT_THAT(lines[lines.size() - 4], StartsWith("Verification PASSED")) << "the derivation runs to its end";
  EXPECT_EQ(lines[lines.size() - 3], "Krel encrypted file with suffix: .Krel");
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("Interrupted before the walk"));
  EXPECT_EQ(lines.back(), "Summary: 0 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  std::map<std::string, Bytes> after = snapshot(tree.dir.path());
  after.erase(clear);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RecoverInterrupted, ::testing::Values(130, 143));

}  // namespace
