// The search for encrypted copies of catalogue files, on catalogues and
// drive layouts made by each test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dadadev/catalogue.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CatalogueVersion;
using dadadev::KnownCleartext;
using dadadev::KeystreamResult;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 5;
constexpr const char* kUserPng = "C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png";
constexpr const char* kUser192 = "C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png";
constexpr const char* kShortcut =
    "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools\\Registry Editor.lnk";
constexpr const char* kKeyFile = "C:\\ProgramData\\Microsoft\\Crypto\\PCPKSP\\WindowsAIK\\k.PCPKEY";

Bytes krel_encrypt(ByteView plain, std::uint64_t infection = kInfection) {
  Bytes bytes(plain.begin(), plain.end());
  krelgen::KrelModel(infection).apply(bytes, 0);
  return bytes;
}

// A catalogue of the search's shape with contents held by the test, and the
// folder standing for C:\ below which its files and copies lie.
class Machine {
 public:
  Machine() { fs::create_directories(root()); }

  const fs::path& root() const { return root_; }

  // Adds a known file with generated content (text: low entropy, as the
  // stock files' cleartexts need not be) and returns that content.
  ByteView add(std::string key, const char* path, std::size_t size, std::uint64_t seed) {
    return add_content(std::move(key), path, krelgen::text_bytes(seed, size));
  }

  ByteView add_content(std::string key, const char* path, Bytes content) {
    contents_.push_back(std::move(content));
    add_entry(std::move(key), {path, contents_.back().size(), contents_.back()});
    return contents_.back();
  }

  // A known file whose content this build does not carry.
  void add_without_content(std::string key, const char* path, std::size_t size) {
    add_entry(std::move(key), {path, size, {}});
  }

  dadadev::Catalogue catalogue() {
    versions_.clear();
    for (const auto& [key, entries] : tables_) versions_.push_back({key, entries});
    return versions_;
  }

  // Where a catalogue path lies on this machine.
  fs::path at(std::string_view windows_path) const { return dadadev::located_path(windows_path, root_); }

  // Writes `bytes` beside the known file, under its name followed by `suffix`.
  fs::path place(std::string_view windows_path, std::string_view suffix, ByteView bytes) const {
    fs::path copy = at(windows_path);
    copy += dadadev::path_from_utf8(suffix);
    fs::create_directories(copy.parent_path());
    krelgen::write_file(copy, bytes);
    return copy;
  }

  KeystreamResult search(MessageLog& log) { return dadadev::get_keystream_and_suffix(catalogue(), log.callback(), root_); }

 private:
  void add_entry(std::string key, KnownCleartext entry) {
    for (auto& [existing, entries] : tables_) {
      if (existing == key) {
        entries.push_back(entry);
        return;
      }
    }
    tables_.push_back({std::move(key), {entry}});
  }

  TempDir dir_;
  fs::path root_ = dir_ / "C";
  std::deque<Bytes> contents_;  // stable addresses for the entries' views
  std::deque<std::pair<std::string, std::vector<KnownCleartext>>> tables_;
  std::vector<CatalogueVersion> versions_;
};

std::string found_line(const fs::path& copy, std::string_view version) {
  return "Found encrypted file: " + label(copy) + " (" + std::string(version) + ")";
}

std::string passed_line(const fs::path& copy, const fs::path& known) {
  return "Verification PASSED: decrypting " + label(copy) + " with the derived keystream reproduces " + label(known) +
         " exactly (SHA1 match).";
}

std::string verifying_line(const fs::path& copy, const fs::path& known) {
  return "Verifying keystream: decrypting " + label(copy) + " and comparing against " + label(known) + "...";
}

std::string length_line(const fs::path& copy) {
  return "Encrypted data length does not match known cleartext length for " + label(copy) + ". Skipping...";
}

// The proved keystream is the infection's first cycle, one block as long as
// the known content.
void expect_infection_keystream(const KeystreamResult& result, std::size_t block_size) {
  ASSERT_TRUE(result.found());
  ASSERT_EQ(result.keystream->size(), 1u);
  const Bytes& block = result.keystream->front();
  ASSERT_EQ(block.size(), block_size);
  const krelgen::Cycle cycle = krelgen::KrelModel(kInfection).cycle(0);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], cycle[i % cycle.size()]) << "byte " << i;
}

// --- Which names are candidate copies ---------------------------------------

struct NameCase {
  const char* name;                   // below the known file's folder
  std::optional<const char*> suffix;  // the suffix found, or not examined
};

void PrintTo(const NameCase& name_case, std::ostream* out) { *out << name_case.name; }

class CandidateName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CandidateName, OnlyTheKnownNameFollowedByAKrelEndingIsExamined) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const fs::path copy = machine.at(kUserPng).parent_path() / dadadev::path_from_utf8(GetParam().name);
  fs::create_directories(copy.parent_path());
  krelgen::write_file(copy, krel_encrypt(known));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  if (GetParam().suffix) {
    expect_infection_keystream(result, known.size());
    EXPECT_EQ(*result.suffix, *GetParam().suffix);
    EXPECT_EQ(log.messages, (std::vector<std::string>{found_line(copy, "win11"),
                                                      verifying_line(copy, machine.at(kUserPng)),
                                                      passed_line(copy, machine.at(kUserPng))}));
  } else {
    EXPECT_FALSE(result.keystream.has_value());
    EXPECT_FALSE(result.suffix.has_value());
    EXPECT_THAT(log.messages, ::testing::IsEmpty()) << "a name that is no candidate is passed over in silence";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, CandidateName,
    ::testing::Values(NameCase{"user.png.Krel", ".Krel"}, NameCase{"user.png.KREL", ".KREL"},
                      NameCase{"user.png.x7.krel", ".x7.krel"}, NameCase{"user.png.kReL", ".kReL"},
                      NameCase{"user.pngX.krel", "X.krel"},  // the name need only begin with the known name
                      NameCase{"user.png 履歴.Krel", " 履歴.Krel"},
                      NameCase{"User.png.krel", std::nullopt},       // letter case of the known name
                      NameCase{"user.png.krel.bak", std::nullopt},   // wrong ending
                      NameCase{"user-192.png.krel", std::nullopt},   // another file's copy
                      NameCase{"user.krel", std::nullopt},           // not the whole known name
                      NameCase{"xuser.png.krel", std::nullopt},      // does not begin with it
                      NameCase{"user.png.Krel2", std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- Order, and the first proved copy wins -----------------------------------

TEST(CatalogueSearch, OnAWindows10MachineTheSharedShortcutUnderWin11ProvesFirst) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  machine.add("win11", kUser192, 1797, 2);
  const ByteView shortcut = machine.add("win11", kShortcut, 1082, 3);
  machine.add("win11", kKeyFile, 2991, 4);
  const ByteView win10_user = machine.add("win10", kUserPng, 6053, 5);
  const ByteView win10_user192 = machine.add("win10", kUser192, 2392, 6);
  machine.add_content("win10", kShortcut, Bytes(shortcut.begin(), shortcut.end()));

  // What Krel left on a Windows 10 machine: copies of its own stock files.
  const fs::path user_copy = machine.place(kUserPng, ".Krel", krel_encrypt(win10_user));
  const fs::path user192_copy = machine.place(kUser192, ".Krel", krel_encrypt(win10_user192));
  const fs::path shortcut_copy = machine.place(kShortcut, ".Krel", krel_encrypt(shortcut));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1082);
  EXPECT_EQ(*result.suffix, ".Krel");
  EXPECT_EQ(log.messages,
            (std::vector<std::string>{found_line(user_copy, "win11"), length_line(user_copy),
                                      found_line(user192_copy, "win11"), length_line(user192_copy),
                                      found_line(shortcut_copy, "win11"),
                                      verifying_line(shortcut_copy, machine.at(kShortcut)),
                                      passed_line(shortcut_copy, machine.at(kShortcut))}))
      << "the win10 entries are never reached";
}

TEST(CatalogueSearch, VersionsAreTriedInTheCatalogueOrder) {
  Machine machine;
  const ByteView first = machine.add("win10", kUser192, 1900, 1);
  const ByteView second = machine.add("win11", kUserPng, 2000, 2);
  const fs::path first_copy = machine.place(kUser192, ".Krel", krel_encrypt(first));
  machine.place(kUserPng, ".Krel", krel_encrypt(second, kInfection + 1));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1900);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.front(), found_line(first_copy, "win10"));
}

// Two proving copies of user.png in its folder, as the file system lists
// them: the listing's order decides, whatever it is.
struct TwoCopies {
  fs::path folder;
  std::vector<fs::path> order;  // names, in listing order
};

TwoCopies place_two_copies(const Machine& machine, ByteView known) {
  machine.place(kUserPng, ".a.krel", krel_encrypt(known));
  machine.place(kUserPng, ".b.krel", krel_encrypt(known));
  TwoCopies copies{machine.at(kUserPng).parent_path(), {}};
  for (const auto& entry : fs::directory_iterator(copies.folder)) copies.order.push_back(entry.path().filename());
  return copies;
}

TEST(CatalogueSearch, AFailingCopyDoesNotStopTheNextOfTheSameListing) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const auto [folder, order] = place_two_copies(machine, known);
  ASSERT_EQ(order.size(), 2u);
  // The first listed copy is of other content: it fails verification.
  krelgen::write_file(folder / order[0], krel_encrypt(krelgen::text_bytes(99, 1780)));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1780);
  const std::string second_suffix = label(order[1]).substr(std::string("user.png").size());
  EXPECT_EQ(*result.suffix, second_suffix);
  ASSERT_EQ(log.messages.size(), 6u);
  EXPECT_EQ(log.messages[0], found_line(folder / order[0], "win11"));
  EXPECT_THAT(log.messages[2], ::testing::StartsWith("Verification FAILED: decrypting " + label(folder / order[0])));
  EXPECT_EQ(log.messages[3], found_line(folder / order[1], "win11"));
}

TEST(CatalogueSearch, TheFirstProvedCopyWinsAndNothingMoreIsRead) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const ByteView later = machine.add("win10", kShortcut, 900, 2);
  const std::vector<fs::path> order = place_two_copies(machine, known).order;
  ASSERT_EQ(order.size(), 2u);
  machine.place(kShortcut, ".Krel", krel_encrypt(later));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  ASSERT_TRUE(result.found());
  EXPECT_EQ(*result.suffix, label(order[0]).substr(std::string("user.png").size()));
  EXPECT_EQ(log.messages.size(), 3u) << "one copy examined and proved, then the search ends";
}

// --- What is passed over -----------------------------------------------------

TEST(CatalogueSearch, NothingAnywhereLogsNothingAndFindsNothing) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  machine.add("win10", kShortcut, 1082, 2);
  // One folder exists but holds no copy; the other does not exist at all.
  fs::create_directories(machine.at(kUserPng).parent_path());
  krelgen::write_file(machine.at(kUserPng), krelgen::text_bytes(1, 1780));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  EXPECT_FALSE(result.keystream.has_value());
  EXPECT_FALSE(result.suffix.has_value());
  EXPECT_THAT(log.messages, ::testing::IsEmpty());
}

TEST(CatalogueSearch, EmptyCataloguesFindNothing) {
  MessageLog log;
  EXPECT_FALSE(dadadev::get_keystream_and_suffix({}, log.callback(), fs::temp_directory_path()).found());
  const std::vector<CatalogueVersion> hollow{{"win11", {}}, {"win10", {}}};
  EXPECT_FALSE(dadadev::get_keystream_and_suffix(hollow, log.callback(), fs::temp_directory_path()).found());
  EXPECT_THAT(log.messages, ::testing::IsEmpty());
}

TEST(CatalogueSearch, AnEntryWithoutContentIsNeverSearchedFor) {
  Machine machine;
  machine.add_without_content("win11", kUserPng, 1780);
  const ByteView shortcut = machine.add("win10", kShortcut, 1082, 2);
  machine.place(kUserPng, ".Krel", krel_encrypt(krelgen::text_bytes(1, 1780)));
  const fs::path shortcut_copy = machine.place(kShortcut, ".Krel", krel_encrypt(shortcut));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1082);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.front(), found_line(shortcut_copy, "win10"));
}

TEST(CatalogueSearch, ACopyLeftInClearIsPassedOverInSilence) {
  Machine machine;
  const ByteView picture = machine.add_content("win11", kUserPng, testing_support::png_file(1780 - 33));
  // Renamed by Krel but never encrypted: the head is still a PNG's.
  machine.place(kUserPng, ".Krel", picture);

  MessageLog log;
  EXPECT_FALSE(machine.search(log).found());
  EXPECT_THAT(log.messages, ::testing::IsEmpty());
}

TEST(CatalogueSearch, ACopyOfAnotherLengthIsLoggedAndTheSearchGoesOn) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  const ByteView next = machine.add("win11", kUser192, 1797, 2);
  const fs::path wrong = machine.place(kUserPng, ".Krel", krel_encrypt(krelgen::text_bytes(1, 6053)));
  const fs::path right = machine.place(kUser192, ".Krel", krel_encrypt(next));

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1797);
  ASSERT_GE(log.messages.size(), 3u);
  EXPECT_EQ(log.messages[0], found_line(wrong, "win11"));
  EXPECT_EQ(log.messages[1], length_line(wrong));
  EXPECT_EQ(log.messages[2], found_line(right, "win11"));
}

TEST(CatalogueSearch, ACopyThatCannotBeReadWholeIsLoggedAndTheNextNameIsExamined) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const auto [folder, order] = place_two_copies(machine, known);
  ASSERT_EQ(order.size(), 2u);
  // The first listed copy looks encrypted from its head but is far too large
  // to be a stock file's copy: it is not read.
  {
    const fs::path huge = folder / order[0];
    krelgen::write_file(huge, krelgen::random_bytes(3, 4096));
    fs::resize_file(huge, std::uint64_t{65} << 20);
  }

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  ASSERT_TRUE(result.found());
  ASSERT_EQ(log.messages.size(), 4u);
  EXPECT_THAT(log.messages[0], ::testing::StartsWith("Could not read " + label(folder / order[0]) + ": "));
  EXPECT_EQ(log.messages[1], found_line(folder / order[1], "win11"));
}

TEST(CatalogueSearch, AFolderOfTheCopysNameEndsTheSearchWithItsFailure) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  const ByteView later = machine.add("win10", kShortcut, 1082, 2);
  fs::create_directories(machine.at(kUserPng).parent_path() / "user.png.Krel");
  machine.place(kShortcut, ".Krel", krel_encrypt(later));

  MessageLog log;
  EXPECT_THROW((void)machine.search(log), std::system_error) << "a folder cannot be read as a copy";
  EXPECT_THAT(log.messages, ::testing::IsEmpty()) << "later entries are not tried";
}

TEST(CatalogueSearch, AFileInPlaceOfTheFolderEndsTheSearchWithItsFailure) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  fs::create_directories(machine.at(kUserPng).parent_path().parent_path());
  krelgen::write_file(machine.at(kUserPng).parent_path(), krelgen::text_bytes(1, 10));

  MessageLog log;
  try {
    (void)machine.search(log);
    FAIL() << "expected a failure";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
    EXPECT_THAT(error.what(), ::testing::HasSubstr(label(machine.at(kUserPng).parent_path())));
  }
}

#ifndef _WIN32

TEST(CatalogueSearch, OnThisHostTheCataloguePathsThemselvesAreNeverFound) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  machine.place(kUserPng, ".Krel", krel_encrypt(known));
  MessageLog log;
  // Without a root the Windows paths are single names with backslashes.
  EXPECT_FALSE(dadadev::get_keystream_and_suffix(machine.catalogue(), log.callback()).found());
  EXPECT_THAT(log.messages, ::testing::IsEmpty());
}

// Runs `search` as an unprivileged user (root reads everything whatever the
// modes, and CI runs as root) and reports the code of its failure, if any.
std::optional<std::errc> failure_when_unprivileged(Machine& machine, const std::string& expect_in_what) {
  const pid_t child = fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      _exit(90);
    if (::geteuid() == 0) _exit(91);
    MessageLog log;
    try {
      (void)machine.search(log);
      _exit(log.messages.empty() ? 0 : 92);
    } catch (const std::system_error& error) {
      if (std::string(error.what()).find(expect_in_what) == std::string::npos) _exit(93);
      if (!log.messages.empty()) _exit(92);
      _exit(error.code() == std::errc::permission_denied ? 10 : 11);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) throw std::runtime_error("the unprivileged search did not exit");
  switch (WEXITSTATUS(status)) {
    case 0: return std::nullopt;
    case 10: return std::errc::permission_denied;
    case 11: return std::errc::io_error;
    default: throw std::runtime_error("unprivileged search: status " + std::to_string(WEXITSTATUS(status)));
  }
}

void open_to_all(const fs::path& top) {
  fs::permissions(top, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(top)) fs::permissions(entry.path(), fs::perms::all);
}

TEST(CatalogueSearchAccess, ARefusedFolderEndsTheSearchAsAPermissionFailure) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  const ByteView later = machine.add("win10", kShortcut, 1082, 2);
  fs::create_directories(machine.at(kUserPng).parent_path());
  machine.place(kShortcut, ".Krel", krel_encrypt(later));
  open_to_all(machine.root().parent_path());
  const fs::path locked = machine.at(kUserPng).parent_path();
  fs::permissions(locked, fs::perms::none);
  const std::optional<std::errc> failure = failure_when_unprivileged(machine, label(locked));
  fs::permissions(locked, fs::perms::all);
  EXPECT_EQ(failure, std::errc::permission_denied) << "and the later, provable entry is not tried";
}

TEST(CatalogueSearchAccess, ARefusedCopyEndsTheSearchAsAPermissionFailure) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const fs::path copy = machine.place(kUserPng, ".Krel", krel_encrypt(known));
  open_to_all(machine.root().parent_path());
  fs::permissions(copy, fs::perms::none);
  const std::optional<std::errc> failure = failure_when_unprivileged(machine, label(copy));
  EXPECT_EQ(failure, std::errc::permission_denied);
}

// --- What is not a regular file is never read -------------------------------

// Runs the search on another thread and waits at most a minute for it. A
// search that hangs on `fifo` is freed by a writer's open and close, so that
// the test fails instead of hanging.
std::optional<KeystreamResult> search_within_a_minute(Machine& machine, MessageLog& log, const fs::path& fifo) {
  auto search = std::async(std::launch::async, [&] { return machine.search(log); });
  if (search.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return search.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  (void)search.wait_for(std::chrono::seconds(60));
  return std::nullopt;
}

// What stands there is named: "a FIFO (named pipe)", "a device".
std::string not_regular_line(const fs::path& copy, const std::string& what) {
  return "Could not read " + label(copy) + ": it is " + what + ", not a regular file";
}

TEST(CatalogueSearchSpecialFiles, AFifoUnderACopysNameIsLoggedNotReadAndTheNextStockFileProves) {
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  const ByteView next = machine.add("win11", kUser192, 1797, 2);
  const fs::path fifo = machine.at(kUserPng).parent_path() / "user.png.Krel";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path right = machine.place(kUser192, ".Krel", krel_encrypt(next));

  MessageLog log;
  const std::optional<KeystreamResult> result = search_within_a_minute(machine, log, fifo);
  ASSERT_TRUE(result.has_value()) << "the search hung on the FIFO";
  expect_infection_keystream(*result, 1797);
  EXPECT_EQ(log.messages, (std::vector<std::string>{not_regular_line(fifo, "a FIFO (named pipe)"), found_line(right, "win11"),
                                                    verifying_line(right, machine.at(kUser192)),
                                                    passed_line(right, machine.at(kUser192))}));
}

TEST(CatalogueSearchSpecialFiles, AFifoBesideACopyInTheSameFolderDoesNotStopIt) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const fs::path folder = machine.at(kUserPng).parent_path();
  fs::create_directories(folder);
  const fs::path fifo = folder / "user.png.a.krel";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const fs::path copy = machine.place(kUserPng, ".b.krel", krel_encrypt(known));
  bool fifo_listed_first = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    fifo_listed_first = entry.path() == fifo;
    break;
  }

  MessageLog log;
  const std::optional<KeystreamResult> result = search_within_a_minute(machine, log, fifo);
  ASSERT_TRUE(result.has_value()) << "the search hung on the FIFO";
  expect_infection_keystream(*result, 1780);
  EXPECT_EQ(*result->suffix, ".b.krel");
  std::vector<std::string> expected{found_line(copy, "win11"), verifying_line(copy, machine.at(kUserPng)),
                                    passed_line(copy, machine.at(kUserPng))};
  if (fifo_listed_first) expected.insert(expected.begin(), not_regular_line(fifo, "a FIFO (named pipe)"));
  EXPECT_EQ(log.messages, expected);
}

TEST(CatalogueSearchSpecialFiles, ALinkToAnEndlessDeviceIsLoggedNotReadAndTheNextStockFileProves) {
  if (!fs::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero on this host";
  Machine machine;
  machine.add("win11", kUserPng, 1780, 1);
  const ByteView next = machine.add("win10", kShortcut, 1082, 2);
  const fs::path link = machine.at(kUserPng).parent_path() / "user.png.Krel";
  fs::create_directories(link.parent_path());
  fs::create_symlink("/dev/zero", link);
  const fs::path right = machine.place(kShortcut, ".Krel", krel_encrypt(next));

  MessageLog log;
  const std::optional<KeystreamResult> result = search_within_a_minute(machine, log, link);
  ASSERT_TRUE(result.has_value()) << "the search did not end";
  expect_infection_keystream(*result, 1082);
  EXPECT_EQ(log.messages, (std::vector<std::string>{not_regular_line(link, "a device"), found_line(right, "win10"),
                                                    verifying_line(right, machine.at(kShortcut)),
                                                    passed_line(right, machine.at(kShortcut))}));
}

TEST(CatalogueSearchSpecialFiles, ALinkToARegularCopyIsFollowedAndProves) {
  Machine machine;
  const ByteView known = machine.add("win11", kUserPng, 1780, 1);
  const fs::path elsewhere = machine.root().parent_path() / "elsewhere.bin";
  krelgen::write_file(elsewhere, krel_encrypt(known));
  const fs::path link = machine.at(kUserPng).parent_path() / "user.png.Krel";
  fs::create_directories(link.parent_path());
  fs::create_symlink(elsewhere, link);

  MessageLog log;
  const KeystreamResult result = machine.search(log);
  expect_infection_keystream(result, 1780);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.front(), found_line(link, "win11"));
}

#endif

// --- Reports for the front ends ----------------------------------------------

TEST(CatalogueReport, NotFoundListsWindows10FirstInStoredOrderBelowTheRoot) {
  Machine machine;
  machine.add("win11", kUserPng, 10, 1);
  machine.add("win11", kKeyFile, 10, 2);
  machine.add("win10", kUser192, 10, 3);
  machine.add("win10", kShortcut, 10, 4);
  machine.add("win8", kUserPng, 10, 5);  // not a version the report knows
  const auto line = [&](const char* label_text, const char* path) {
    return std::string("Encrypted version (.Krel/.krel) of the ") + label_text +
           " known plain text file: " + label(machine.at(path)) + " not found";
  };
  EXPECT_EQ(dadadev::not_found_report(machine.catalogue(), machine.root()),
            (std::vector<std::string>{line("Windows 10", kUser192), line("Windows 10", kShortcut),
                                      line("Windows 11", kUserPng), line("Windows 11", kKeyFile)}));
}

TEST(CatalogueReport, EntriesWithoutContentAreLeftToTheNote) {
  Machine machine;
  machine.add("win11", kUserPng, 10, 1);
  machine.add_without_content("win10", kShortcut, 1082);
  EXPECT_EQ(dadadev::not_found_report(machine.catalogue(), machine.root()).size(), 1u);
  const std::string note = dadadev::missing_content_note(machine.catalogue());
  EXPECT_THAT(note, ::testing::HasSubstr(std::string("win10: ") + kShortcut));
  EXPECT_THAT(note, ::testing::Not(::testing::HasSubstr(kUserPng)));
  EXPECT_THAT(note, ::testing::HasSubstr("DADADEV_CATALOGUE_DIR"));
}

TEST(CatalogueReport, ACompleteCatalogueNeedsNoNote) {
  Machine machine;
  machine.add("win11", kUserPng, 10, 1);
  EXPECT_EQ(dadadev::missing_content_note(machine.catalogue()), "");
}

struct LocatedCase {
  const char* windows_path;
  std::vector<const char*> below_root;
};

void PrintTo(const LocatedCase& located, std::ostream* out) { *out << located.windows_path; }

class LocatedPath : public ::testing::TestWithParam<LocatedCase> {};

TEST_P(LocatedPath, DropsTheDriveAndJoinsEachComponentBelowTheRoot) {
  const fs::path root = fs::temp_directory_path() / "mounted";
  fs::path expected = root;
  for (const char* part : GetParam().below_root) expected /= dadadev::path_from_utf8(part);
  EXPECT_EQ(dadadev::located_path(GetParam().windows_path, root), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LocatedPath,
    ::testing::Values(LocatedCase{"C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png",
                                  {"ProgramData", "Microsoft", "User Account Pictures", "user.png"}},
                      LocatedCase{"C:\\a\\\\b\\", {"a", "b"}}, LocatedCase{"D:\\x", {"x"}},
                      LocatedCase{"C:\\Ünïcode\\名前.lnk", {"Ünïcode", "名前.lnk"}}));

#ifdef _WIN32
TEST(LocatedPath, WithoutARootTheWindowsPathStandsAsItIs) {
  EXPECT_EQ(dadadev::located_path(kUserPng, {}), fs::path(L"C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png"));
}
#endif

}  // namespace
