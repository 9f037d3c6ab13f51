// What --report and --save may write, and what the commands read: refusals
// on the command line, and special files answered at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::run_cli;
using dadadev::Bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 23;

Bytes krel_encrypt(Bytes plain) {
  krelgen::KrelModel(kInfection).apply(plain, 0);
  return plain;
}

// A pair, an infected tree and a saved keystream of the infection.
struct Tree {
  TempDir dir;
  fs::path start = dir / "infected";
  Bytes letter = krelgen::random_bytes(5, 3000);
  fs::path cleartext = dir.write(fs::path("backup") / "letter.doc", letter);
  fs::path encrypted = dir.write(fs::path("infected") / "letter.doc.Krel", krel_encrypt(letter));
  fs::path notes = dir.write(fs::path("infected") / "notes.txt", testing_support::bytes_of("the user's notes"));
  fs::path keystream_file = dir / "saved.keystream";

  Tree() {
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(1);
    dadadev::save_keystream_file(keystream_file, saved, ".Krel", testing_support::origins_of(saved));
  }
};

// Everything below the tree as it stands: bytes of files, targets of links,
// the kind of anything else.
std::map<std::string, std::string> state_of(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = label(entry.path());
    if (entry.is_symlink()) {
      state[key] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const Bytes bytes = krelgen::read_file(entry.path());
      state[key] = std::string(bytes.begin(), bytes.end());
    } else {
      state[key] = entry.is_directory() ? "folder" : "special";
    }
  }
  return state;
}

enum class Writer { recover_report, keystream_save, derive_save };

std::vector<std::string> command_line(Writer writer, const Tree& t, const std::string& target) {
  switch (writer) {
    case Writer::recover_report:
      return {"recover",   label(t.start), "--pair", label(t.cleartext), label(t.encrypted), "--keystream",
              label(t.keystream_file), "--report", target, "--yes"};
    case Writer::keystream_save:
      return {"keystream", label(t.start), "--pair", label(t.cleartext), label(t.encrypted), "--keystream",
              label(t.keystream_file), "--save", target};
    case Writer::derive_save: return {"derive", label(t.cleartext), label(t.encrypted), "--save", target};
  }
  return {};
}

struct TargetCase {
  std::string name;
  std::function<fs::path(const Tree&)> make;
  ::testing::Matcher<std::string> reason;
  bool derive_too = true;  ///< derive reads only the pair: START and saved keystreams are none of its inputs
};

fs::path link_at(const Tree& t, const fs::path& to) {
  fs::create_symlink(to, t.dir / "r.json");
  return t.dir / "r.json";
}

const std::vector<TargetCase> kTargets = {
    {"LinkToAnEncryptedFile", [](const Tree& t) { return link_at(t, t.encrypted); }, HasSubstr("it is a symbolic link")},
    {"DanglingLink", [](const Tree& t) { return link_at(t, t.dir / "none.json"); }, HasSubstr("it is a symbolic link")},
    {"ThePairsCleartext", [](const Tree& t) { return t.cleartext; }, HasSubstr("a file this run reads")},
    {"ThePairsEncryptedFile", [](const Tree& t) { return t.encrypted; },
     ::testing::AnyOf(HasSubstr("an encrypted file"), HasSubstr("a file this run reads"))},
    {"TheKeystreamFileLoaded", [](const Tree& t) { return t.keystream_file; }, HasSubstr("a file this run reads"), false},
    {"AFifo",
     [](const Tree& t) {
       if (::mkfifo((t.dir / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
       return t.dir / "pipe";
     },
     HasSubstr("it is a FIFO (named pipe), not a regular file")},
    {"ADevice", [](const Tree&) { return fs::path("/dev/null"); }, HasSubstr("it is a device, not a regular file")},
    {"AFolder", [](const Tree& t) { return t.dir / "backup"; }, HasSubstr("folder")},
    {"AFileUnderStart", [](const Tree& t) { return t.notes; }, HasSubstr("which this run reads"), false},
};

struct WriteCase {
  Writer writer;
  TargetCase target;
};

std::string writer_name(Writer writer) {
  switch (writer) {
    case Writer::recover_report: return "RecoverReport";
    case Writer::keystream_save: return "KeystreamSave";
    case Writer::derive_save: return "DeriveSave";
  }
  return {};
}

std::vector<WriteCase> write_cases() {
  std::vector<WriteCase> cases;
  for (const Writer writer : {Writer::recover_report, Writer::keystream_save, Writer::derive_save})
    for (const TargetCase& target : kTargets)
      if (writer != Writer::derive_save || target.derive_too) cases.push_back({writer, target});
  return cases;
}

void PrintTo(const WriteCase& c, std::ostream* os) { *os << writer_name(c.writer) << c.target.name; }

class RefusedWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(RefusedWrite, ExitsTwoNamingThePathAndChangesNothing) {
  const Tree tree;
  const fs::path target = GetParam().target.make(tree);
  const auto before = state_of(tree.dir.path());
  const CliRun run = run_cli(command_line(GetParam().writer, tree, label(target)));
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(run.err, StartsWith("error: "));
  EXPECT_THAT(run.err, HasSubstr(label(target)));
  EXPECT_THAT(run.err, GetParam().target.reason);
  EXPECT_EQ(state_of(tree.dir.path()), before) << "nothing is written, nothing decrypted";
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedWrite, ::testing::ValuesIn(write_cases()),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           return writer_name(info.param.writer) + info.param.target.name;
                         });

// A folder an unprivileged user cannot write: refused before the run, cleanly.
TEST(SafeWrites, AFolderTheUserCannotWriteIsRefused) {
  for (const Writer writer : {Writer::recover_report, Writer::keystream_save, Writer::derive_save}) {
    const Tree tree;
    fs::create_directories(tree.dir / "locked");
    cli_testing::open_to_all(tree.dir.path());
    fs::permissions(tree.keystream_file, fs::perms::others_read, fs::perm_options::add);  // saved for root alone
    fs::permissions(tree.dir / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    const auto before = state_of(tree.dir.path());
    const fs::path target = tree.dir / "locked" / "out";
    const CliRun run = cli_testing::run_cli_unprivileged(command_line(writer, tree, label(target)));
    EXPECT_EQ(run.status, 2) << writer_name(writer) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("cannot be written: Permission denied")) << writer_name(writer);
    EXPECT_EQ(state_of(tree.dir.path()), before) << writer_name(writer);
  }
}

// Written beside and renamed in: an earlier report is replaced whole, and
// the run leaves no temporary file; a keystream is its owner's alone.
TEST(SafeWrites, AReportAndAKeystreamReplaceEarlierFilesWhole) {
  const Tree tree;
  const fs::path report = tree.dir.write("report.jsonl", Bytes(100000, 'x'));
  const CliRun recover = run_cli(command_line(Writer::recover_report, tree, label(report)));
  ASSERT_EQ(recover.status, 0) << recover.out << recover.err;
  const std::vector<std::string> lines = cli_testing::lines_of(
      [&] { const Bytes b = krelgen::read_file(report); return std::string(b.begin(), b.end()); }());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("{\"summary\":"));

  const fs::path saved = tree.dir.write("new.keystream", Bytes(10, 'k'));
  const CliRun derive = run_cli(command_line(Writer::derive_save, tree, label(saved)));
  ASSERT_EQ(derive.status, 0) << derive.out << derive.err;
  EXPECT_EQ(fs::status(saved).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_NO_THROW((void)dadadev::load_keystream_file(saved));
  for (const auto& entry : fs::directory_iterator(tree.dir.path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".dadadev-")));
}

// What stands instead of a file to read is named, and answered at once:
// a FIFO would otherwise keep the command waiting for a writer for ever.
struct SpecialCase {
  std::string name;
  std::function<fs::path(const Tree&)> make;
  std::string says;
};

fs::path fifo_at(const Tree& t) {
  if (::mkfifo((t.dir / "pipe").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  return t.dir / "pipe";
}

fs::path socket_at(const Tree& t) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (t.dir / "sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  ::close(fd);
  return t.dir / "sock";
}

const std::vector<SpecialCase> kSpecials = {
    {"Fifo", fifo_at, "is a FIFO (named pipe), not a regular file"},
    {"Socket", socket_at, "is a socket, not a regular file"},
    {"Folder", [](const Tree& t) { return t.dir / "backup"; }, "is a folder, not a file"},
    {"Device", [](const Tree&) { return fs::path("/dev/zero"); }, "is a device, not a regular file"},
};

enum class Reader { detect, derive_cleartext, derive_encrypted, recover_pair, recover_keystream };

struct ReadCase {
  Reader reader;
  SpecialCase special;
  int status;
};

std::vector<std::string> reading(Reader reader, const Tree& t, const std::string& file) {
  switch (reader) {
    case Reader::detect: return {"detect", file};
    case Reader::derive_cleartext: return {"derive", file, label(t.encrypted)};
    case Reader::derive_encrypted: return {"derive", label(t.cleartext), file};
    case Reader::recover_pair: return {"recover", label(t.start), "--pair", file, label(t.encrypted), "--yes"};
    case Reader::recover_keystream: return {"recover", label(t.start), "--keystream", file, "--yes"};
  }
  return {};
}

std::vector<ReadCase> read_cases() {
  std::vector<ReadCase> cases;
  for (const SpecialCase& special : kSpecials) {
    cases.push_back({Reader::detect, special, 1});
    cases.push_back({Reader::derive_cleartext, special, 1});
    cases.push_back({Reader::derive_encrypted, special, 1});
    cases.push_back({Reader::recover_pair, special, 2});
    cases.push_back({Reader::recover_keystream, special, 2});
  }
  return cases;
}

std::string reader_name(Reader reader) {
  switch (reader) {
    case Reader::detect: return "Detect";
    case Reader::derive_cleartext: return "DeriveCleartext";
    case Reader::derive_encrypted: return "DeriveEncrypted";
    case Reader::recover_pair: return "RecoverPair";
    case Reader::recover_keystream: return "RecoverKeystream";
  }
  return {};
}

void PrintTo(const ReadCase& c, std::ostream* os) { *os << reader_name(c.reader) << c.special.name; }

class SpecialInput : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SpecialInput, IsNamedAndAnsweredAtOnce) {
  const Tree tree;
  const fs::path file = GetParam().special.make(tree);
  const auto before = state_of(tree.start);
  // A child killed after 20 s: a hang fails here instead of hanging CI.
  const CliRun run = cli_testing::run_cli_within(reading(GetParam().reader, tree, label(file)), 20);
  ASSERT_NE(run.status, -1) << "it waited";
  EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
  EXPECT_THAT(run.out + run.err, HasSubstr(label(file)));
  EXPECT_THAT(run.out + run.err, HasSubstr(GetParam().special.says));
  EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("File not found")));
  EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("No such device or address")));
  EXPECT_EQ(state_of(tree.start), before);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SpecialInput, ::testing::ValuesIn(read_cases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                           return reader_name(info.param.reader) + info.param.special.name;
                         });

}  // namespace

#endif
