// `dadadev recover --builtin` and `dadadev catalogue`, driven in-process on
// generated copies of an infected machine's system drive. The test programs
// carry a catalogue with generated contents of the stock files' sizes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app.hpp"
#include "cli_run.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::lines_of;
using cli_testing::run_cli;
using cli_testing::snapshot;
#ifndef _WIN32
using cli_testing::run_cli_unprivileged;
#endif
using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

using Lines = std::vector<Matcher<std::string>>;

constexpr std::uint64_t kInfection = 1717;

// The catalogue's paths, as Windows has them.
constexpr std::string_view kUserPng = "C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png";
constexpr std::string_view kUser192 = "C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png";
constexpr std::string_view kShortcut =
    "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Administrative Tools\\Registry Editor.lnk";
constexpr std::string_view kKeyFile =
    "C:\\ProgramData\\Microsoft\\Crypto\\PCPKSP\\WindowsAIK\\234fd03d8437f9691bea38e0a3ce500202c3c603\\"
    "fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY";

Lines operator+(Lines head, const Lines& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes krel_encrypt(ByteView plain) {
  Bytes bytes(plain.begin(), plain.end());
  krelgen::KrelModel(kInfection).apply(bytes, 0);
  return bytes;
}

// The content this test program's catalogue carries for one entry.
ByteView catalogue_content(std::string_view version, std::string_view path) {
  for (const dadadev::CatalogueVersion& v : dadadev::KNOW_CLEARTEXTS)
    if (v.key == version)
      for (const dadadev::KnownCleartext& entry : v.entries)
        if (entry.path == path) {
          if (!entry.has_content()) throw std::logic_error("the test catalogue lacks a content");
          return entry.content;
        }
  throw std::logic_error("no such catalogue entry");
}

// A copy of an infected machine's C: drive at `root` (empty until copies are
// placed) beside an infected tree at `start`. Every folder of the tree holds
// one encrypted file and at most one subfolder, so that the walk's order does
// not depend on how the file system lists entries:
//
//   infected/letter.txt.Krel                 a document, shorter than a chunk
//   infected/Photos/holiday.jpg.KREL         a picture, shorter than a chunk
//   infected/Photos/2024/archive.zip.krel    longer than the first chunk
struct Machine {
  TempDir dir;
  fs::path root = dir / "mnt-c";
  fs::path pictures = root / "ProgramData" / "Microsoft" / "User Account Pictures";
  fs::path tools = root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Administrative Tools";
  fs::path aik = root / "ProgramData" / "Microsoft" / "Crypto" / "PCPKSP" / "WindowsAIK" /
                 "234fd03d8437f9691bea38e0a3ce500202c3c603";
  fs::path start = dir / "infected";
  fs::path photos = start / "Photos";
  fs::path year = photos / "2024";
  Bytes letter = krelgen::text_bytes(31, 5000);
  Bytes holiday = krelgen::random_bytes(32, 3000);
  Bytes archive = krelgen::random_bytes(33, CHUNK_SIZE + 700);

  Machine() {
    fs::create_directories(root);
    dir.write(fs::path("infected") / "letter.txt.Krel", krel_encrypt(letter));
    dir.write(fs::path("infected") / "Photos" / "holiday.jpg.KREL", krel_encrypt(holiday));
    dir.write(fs::path("infected") / "Photos" / "2024" / "archive.zip.krel", krel_encrypt(archive));
  }

  // Writes `bytes` at `path` below the drive copy, creating its folders.
  void place(const fs::path& path, ByteView bytes) const {
    fs::create_directories(path.parent_path());
    krelgen::write_file(path, bytes);
  }

  // What Krel left of a Windows 10 machine's stock pictures and shortcut.
  void infect_windows_10() const {
    place(pictures / "user.png.Krel", krel_encrypt(catalogue_content("win10", kUserPng)));
    place(pictures / "user-192.png.Krel", krel_encrypt(catalogue_content("win10", kUser192)));
    place(tools / "Registry Editor.lnk.Krel", krel_encrypt(catalogue_content("win10", kShortcut)));
  }

  [[nodiscard]] std::vector<std::string> args() const {
    return {"recover", label(start), "--builtin", "--windows-root", label(root), "--yes"};
  }

  // The listing printed when nothing was proved: Windows 10 first, then
  // Windows 11, each in the catalogue's order, as examined below the root.
  [[nodiscard]] Lines not_found_listing() const {
    const auto line = [](std::string_view version, const fs::path& path) -> Matcher<std::string> {
      return "Encrypted version (.Krel/.krel) of the " + std::string(version) +
             " known plain text file: " + label(path) + " not found";
    };
    return {
        line("Windows 10", pictures / "user.png"),
        line("Windows 10", pictures / "user-192.png"),
        line("Windows 10", tools / "Registry Editor.lnk"),
        line("Windows 11", pictures / "user.png"),
        line("Windows 11", pictures / "user-192.png"),
        line("Windows 11", tools / "Registry Editor.lnk"),
        line("Windows 11", aik / "fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY"),
    };
  }

  // What the walk prints for the tree with the suffix ".Krel", in order.
  [[nodiscard]] Lines walk_lines() const {
    const std::string partial = label(year / "archive.zip.partial-decrypted");
    return {
        "Found encrypted file: " + label(start / "letter.txt.Krel"),
        "  Checking if encrypted: True",
        "  Decrypted " + label(start / "letter.txt") + " successfully.",
        "Found encrypted file: " + label(photos / "holiday.jpg.KREL"),
        "  Checking if encrypted: True",
        "  Decrypted " + label(photos / "holiday.jpg") + " successfully.",
        testing_support::not_its_type(".jpg"),
        "Found encrypted file: " + label(year / "archive.zip.krel"),
        "  Checking if encrypted: True",
        "  WARNING: only partial keystream coverage available for archive.zip.krel -- some bytes could not be "
        "recovered and are still encrypted. Saving as " +
            partial,
        "  Partially decrypted " + partial + ".",
        testing_support::not_its_type(".zip"),
        "Finished. Processed 3 files.",
        "Summary: 2 fully decrypted, 1 partially decrypted, 0 copied as already cleartext, 0 failed.",
    };
  }

  // A keystream proved from a catalogue file covers exactly the first chunk.
  void expect_recovered() const {
    EXPECT_TRUE(same_bytes(krelgen::read_file(start / "letter.txt"), letter));
    EXPECT_TRUE(same_bytes(krelgen::read_file(photos / "holiday.jpg"), holiday));
    EXPECT_FALSE(fs::exists(year / "archive.zip"));
    const Bytes partial = krelgen::read_file(year / "archive.zip.partial-decrypted");
    const Bytes encrypted = krelgen::read_file(year / "archive.zip.krel");
    ASSERT_EQ(partial.size(), archive.size());
    EXPECT_TRUE(same_bytes(ByteView(partial).first(CHUNK_SIZE), ByteView(archive).first(CHUNK_SIZE)));
    EXPECT_TRUE(same_bytes(ByteView(partial).subspan(CHUNK_SIZE), ByteView(encrypted).subspan(CHUNK_SIZE)));
  }
};

std::string found(const fs::path& copy, std::string_view version) {
  return "Found encrypted file: " + label(copy) + " (" + std::string(version) + ")";
}

std::string length_mismatch(const fs::path& copy) {
  return "Encrypted data length does not match known cleartext length for " + label(copy) + ". Skipping...";
}

Lines proved(const std::string& copy, const std::string& known) {
  return {"Verifying keystream: decrypting " + copy + " and comparing against " + known + "...",
          "Verification PASSED: decrypting " + copy + " with the derived keystream reproduces " + known +
              " exactly (SHA1 match)."};
}

// A Windows 10 machine: the "win11" pictures are tried first and fail on
// their length, the shortcut both versions share is proved under "win11",
// and the "win10" entries are never reached.
TEST(RecoverBuiltin, WindowsTenDriveGivesTheKeystreamFromTheSharedShortcutAndTheTreeIsDecrypted) {
  const Machine machine;
  machine.infect_windows_10();
  const std::map<std::string, Bytes> drive_before = snapshot(machine.root);
  const std::map<std::string, Bytes> tree_before = snapshot(machine.start);

  const CliRun run = run_cli(machine.args());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const fs::path shortcut_copy = machine.tools / "Registry Editor.lnk.Krel";
  const Lines search = {
      "Starting decryption at: " + label(machine.start),
      "Trying to derive keystream from known cleartexts...",
      found(machine.pictures / "user.png.Krel", "win11"),
      length_mismatch(machine.pictures / "user.png.Krel"),
      found(machine.pictures / "user-192.png.Krel", "win11"),
      length_mismatch(machine.pictures / "user-192.png.Krel"),
      found(shortcut_copy, "win11"),
  };
  const Lines keystream = {
      "Krel encrypted file with suffix: .Krel",
      "Keystream found (len=1). Walking path...",
  };
  EXPECT_THAT(lines_of(run.out),
              ElementsAreArray(search + proved(label(shortcut_copy), label(machine.tools / "Registry Editor.lnk")) +
                               keystream + machine.walk_lines()));
  machine.expect_recovered();
  EXPECT_EQ(snapshot(machine.root), drive_before) << "the drive copy is only read";
  for (const auto& [path, bytes] : tree_before)
    EXPECT_EQ(krelgen::read_file(dadadev::path_from_utf8(path)), bytes) << path << " was read only";
}

// The suffix the walk looks for is the one read off the proved copy's name,
// whatever Krel appended: a file with another suffix is not of this infection.
TEST(RecoverBuiltin, SuffixReadOffTheProvedCopyIsTheOneTheWalkUses) {
  const Machine machine;
  const fs::path copy = machine.aik / "fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY.id-7F3A.KREL";
  machine.place(copy, krel_encrypt(catalogue_content("win11", kKeyFile)));
  const TempDir other;
  const fs::path start = other / "share";
  const Bytes contract = krelgen::text_bytes(41, 2500);
  other.write(fs::path("share") / "contract.doc.ID-7f3a.krel", krel_encrypt(contract));
  other.write(fs::path("share") / "Old" / "memo.doc.Krel", krel_encrypt(krelgen::text_bytes(42, 900)));

  const CliRun run = run_cli({"recover", label(start), "--builtin", "--windows-root", label(machine.root), "--yes"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const Lines head = {
      "Starting decryption at: " + label(start),
      "Trying to derive keystream from known cleartexts...",
      found(copy, "win11"),
  };
  const Lines tail = {
      "Krel encrypted file with suffix: .id-7F3A.KREL",
      "Keystream found (len=1). Walking path...",
      "Found encrypted file: " + label(start / "contract.doc.ID-7f3a.krel"),
      "  Checking if encrypted: True",
      "  Decrypted " + label(start / "contract.doc") + " successfully.",
      testing_support::not_its_type(".doc"),
      "Finished. Processed 1 files.",
      "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.",
  };
  const fs::path known = machine.aik / "fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY";
  EXPECT_THAT(lines_of(run.out), ElementsAreArray(head + proved(label(copy), label(known)) + tail));
  EXPECT_TRUE(same_bytes(krelgen::read_file(start / "contract.doc"), contract));
  EXPECT_FALSE(fs::exists(start / "Old" / "memo.doc"));
}

// Drives on which no copy is proved: the whole catalogue is listed as not
// found, whatever the search met, and the run ends with status 1 having
// written nothing.
struct Unproved {
  const char* name;
  std::function<void(const Machine&)> lay_out;
  std::function<Lines(const Machine&)> search_lines;
};

void PrintTo(const Unproved& layout, std::ostream* os) { *os << layout.name; }

class RecoverBuiltinNothingProved : public ::testing::TestWithParam<Unproved> {};

TEST_P(RecoverBuiltinNothingProved, ListsTheCatalogueAsNotFoundAndExitsOneWritingNothing) {
  const Machine machine;
  GetParam().lay_out(machine);
  const std::map<std::string, Bytes> before = snapshot(machine.dir.path());

  const CliRun run = run_cli(machine.args());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const Lines head = {
      "Starting decryption at: " + label(machine.start),
      "Trying to derive keystream from known cleartexts...",
  };
  EXPECT_THAT(lines_of(run.out),
              ElementsAreArray(head + GetParam().search_lines(machine) + machine.not_found_listing() +
                               Lines{"No keystream generated. Aborting."}));
  EXPECT_EQ(snapshot(machine.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Drives, RecoverBuiltinNothingProved,
    ::testing::Values(
        Unproved{"EmptyDrive", [](const Machine&) {}, [](const Machine&) { return Lines{}; }},
        // The right length for "win11" but not its content; the same copy is
        // then met again, listed afresh, for the "win10" picture.
        Unproved{"CopyOfAnotherFile",
                 [](const Machine& m) { m.place(m.pictures / "user.png.Krel", krelgen::random_bytes(51, 1780)); },
                 [](const Machine& m) {
                   const fs::path copy = m.pictures / "user.png.Krel";
                   const std::string c = label(copy), k = label(m.pictures / "user.png");
                   return Lines{
                       found(copy, "win11"),
                       "Verifying keystream: decrypting " + c + " and comparing against " + k + "...",
                       "Verification FAILED: decrypting " + c + " with the derived keystream does NOT reproduce " +
                           k + " (SHA1 mismatch) -- discarding this keystream.",
                       found(copy, "win10"),
                       length_mismatch(copy),
                   };
                 }},
        // A picture renamed by Krel but left in clear is not taken for a copy.
        Unproved{"PictureLeftInClear",
                 [](const Machine& m) { m.place(m.pictures / "user.png.Krel", testing_support::png_file(1753)); },
                 [](const Machine&) { return Lines{}; }},
        // Genuine copies under names that are not the stock file's name
        // followed by a suffix ending in ".krel" are passed over in silence.
        Unproved{"CopiesUnderOtherNames",
                 [](const Machine& m) {
                   const Bytes copy = krel_encrypt(catalogue_content("win11", kUserPng));
                   m.place(m.pictures / "User.png.krel", copy);
                   m.place(m.pictures / "user.png.krel.bak", copy);
                   m.place(m.pictures / "user.png", copy);
                 },
                 [](const Machine&) { return Lines{}; }},
        // The drive copy holds the catalogue's folders but no copies at all.
        Unproved{"FoldersWithoutCopies",
                 [](const Machine& m) {
                   m.place(m.pictures / "user.png", catalogue_content("win10", kUserPng));
                   m.place(m.tools / "Registry Editor.lnk", catalogue_content("win10", kShortcut));
                   fs::create_directories(m.aik);
                 },
                 [](const Machine&) { return Lines{}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A file where a catalogue folder belongs is no "not found": the search ends
// with the failure, and the run ends without the listing.
TEST(RecoverBuiltin, FileInPlaceOfACatalogueFolderEndsTheRunWithAnError) {
  const Machine machine;
  machine.place(machine.pictures, krelgen::text_bytes(61, 100));
  machine.place(machine.tools / "Registry Editor.lnk.Krel", krel_encrypt(catalogue_content("win11", kShortcut)));
  const std::map<std::string, Bytes> before = snapshot(machine.dir.path());

  const CliRun run = run_cli(machine.args());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(lines_of(run.out), ::testing::ElementsAre("Starting decryption at: " + label(machine.start),
                                                        "Trying to derive keystream from known cleartexts...",
                                                        StartsWith("Error: " + label(machine.pictures))));
  EXPECT_EQ(snapshot(machine.dir.path()), before);
}

#ifndef _WIN32

// A refused access ends the search: it is reported as such, and neither the
// catalogue listing nor the abort line follows, since the search never
// finished.
struct Refused {
  const char* name;
  // Locks something below the drive copy and returns what the report names.
  std::function<fs::path(const Machine&)> lock;
};

void PrintTo(const Refused& refused, std::ostream* os) { *os << refused.name; }

class RecoverBuiltinRefusedAccess : public ::testing::TestWithParam<Refused> {};

TEST_P(RecoverBuiltinRefusedAccess, IsAPermissionErrorWithExitOneAndNoListing) {
  const Machine machine;
  machine.infect_windows_10();
  for (const auto& entry : fs::recursive_directory_iterator(machine.dir.path()))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
  fs::permissions(machine.dir.path(), fs::perms::all);
  const std::map<std::string, Bytes> before = snapshot(machine.dir.path());
  const fs::path locked = GetParam().lock(machine);
  fs::permissions(locked, fs::perms::none);

  const CliRun run = run_cli_unprivileged(machine.args());
  fs::permissions(locked, fs::perms::all);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(lines_of(run.out),
              ::testing::ElementsAre("Starting decryption at: " + label(machine.start),
                                     "Trying to derive keystream from known cleartexts...",
                                     AllOf(StartsWith("Permission error: " + label(locked)),
                                           HasSubstr(std::generic_category().message(EACCES)))));
  EXPECT_EQ(snapshot(machine.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, RecoverBuiltinRefusedAccess,
    ::testing::Values(Refused{"CatalogueFolder", [](const Machine& m) { return m.pictures; }},
                      Refused{"CandidateCopy", [](const Machine& m) { return m.pictures / "user.png.Krel"; }}),
    [](const auto& info) { return std::string(info.param.name); });

#endif

// Command lines refused before anything is searched or written: exit 2, the
// reason on standard error, nothing on standard output.
struct RefusedLine {
  const char* name;
  std::function<std::vector<std::string>(const Machine&)> args;
  std::vector<std::string> says;
};

void PrintTo(const RefusedLine& refused, std::ostream* os) { *os << refused.name; }

class RecoverBuiltinRefusedCommandLine : public ::testing::TestWithParam<RefusedLine> {};

TEST_P(RecoverBuiltinRefusedCommandLine, ExitsTwoWithTheReasonAndWritesNothing) {
  const Machine machine;
  // A drive copy from which a run would recover the tree, were it let run.
  machine.infect_windows_10();
  machine.place(machine.dir / "pair" / "letter.txt", machine.letter);
  const std::map<std::string, Bytes> before = snapshot(machine.dir.path());

  const CliRun run = run_cli(GetParam().args(machine));
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  for (const std::string& part : GetParam().says) EXPECT_THAT(run.err, HasSubstr(part));
  EXPECT_EQ(snapshot(machine.dir.path()), before);
}

std::vector<std::string> builtin_with(const Machine& m, std::vector<std::string> more) {
  std::vector<std::string> args = {"recover", label(m.start), "--builtin", "--yes"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RecoverBuiltinRefusedCommandLine,
    ::testing::Values(
        RefusedLine{"WindowsRootWithoutBuiltin",
                    [](const Machine& m) {
                      return std::vector<std::string>{"recover",
                                                      label(m.start),
                                                      "--pair",
                                                      label(m.dir / "pair" / "letter.txt"),
                                                      label(m.start / "letter.txt.Krel"),
                                                      "--windows-root",
                                                      label(m.root),
                                                      "--yes"};
                    },
                    {"--windows-root requires --builtin"}},
        RefusedLine{"MissingWindowsRoot",
                    [](const Machine& m) { return builtin_with(m, {"--windows-root", label(m.dir / "mnt-d")}); },
                    {"Windows root must be an existing directory", "mnt-d"}},
        RefusedLine{"WindowsRootIsAFile",
                    [](const Machine& m) {
                      return builtin_with(m, {"--windows-root", label(m.dir / "pair" / "letter.txt")});
                    },
                    {"Windows root must be an existing directory"}},
        RefusedLine{"BlankWindowsRoot", [](const Machine& m) { return builtin_with(m, {"--windows-root", " \t"}); },
                    {"Windows root must be an existing directory"}},
        // The start folder is checked first, as in the desktop program.
        RefusedLine{"MissingStartBeforeMissingRoot",
                    [](const Machine& m) {
                      return std::vector<std::string>{"recover",        label(m.dir / "nowhere"), "--builtin",
                                                      "--windows-root", label(m.dir / "mnt-d"),   "--yes"};
                    },
                    {"Start path must be an existing directory"}}
#ifndef _WIN32
        ,
        // The catalogue's paths exist only on Windows or below a drive copy.
        RefusedLine{"BuiltinWithoutWindowsRoot", [](const Machine& m) { return builtin_with(m, {}); },
                    {"--builtin", "--windows-root"}}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

// `dadadev catalogue`: one row per stock file, in the order a search tries
// them, with its version, size and whether this build carries its content.
struct CatalogueRow {
  std::string version;
  std::string size;
  std::string content;
  std::string path;
};

CatalogueRow parse_row(const std::string& line) {
  std::istringstream stream(line);
  CatalogueRow row;
  stream >> row.version >> row.size >> row.content >> std::ws;
  std::getline(stream, row.path);
  return row;
}

TEST(CatalogueCommand, ListsTheSevenStockFilesInSearchOrderAllCarried) {
  const CliRun run = run_cli({"catalogue"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 10u) << run.out;
  const std::vector<std::vector<std::string>> expected = {
      {"win11", "1780", std::string(kUserPng)},  {"win11", "797", std::string(kUser192)},
      {"win11", "1082", std::string(kShortcut)}, {"win11", "2991", std::string(kKeyFile)},
      {"win10", "6053", std::string(kUserPng)},  {"win10", "2392", std::string(kUser192)},
      {"win10", "1082", std::string(kShortcut)},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CatalogueRow row = parse_row(lines[2 + i]);
    EXPECT_EQ(row.version, expected[i][0]) << lines[2 + i];
    EXPECT_EQ(row.size, expected[i][1]) << lines[2 + i];
    EXPECT_EQ(row.content, "carried") << lines[2 + i];
    EXPECT_EQ(row.path, expected[i][2]) << lines[2 + i];
  }
  EXPECT_EQ(lines[9], "This build carries the content of 7 of the 7 files.");
}

#ifdef _WIN32

// Without --windows-root the catalogue's own paths are searched: under wine,
// C: is a folder of the wine prefix, so the test may place a copy there. It
// creates only what is missing and removes only what it created.
class PlacedUnderC {
 public:
  PlacedUnderC(const fs::path& file, ByteView bytes) {
    try {
      fs::path folder = file.root_path();
      for (const fs::path& part : file.parent_path().relative_path()) {
        folder /= part;
        if (fs::create_directory(folder)) created_folders_.push_back(folder);
      }
      if (fs::exists(file)) throw std::runtime_error(label(file) + " is already there: remove it and run again");
      file_ = file;
      krelgen::write_file(file, bytes);
    } catch (...) {
      remove_created();
      throw;
    }
  }
  ~PlacedUnderC() { remove_created(); }
  PlacedUnderC(const PlacedUnderC&) = delete;
  PlacedUnderC& operator=(const PlacedUnderC&) = delete;

 private:
  void remove_created() noexcept {
    std::error_code ignored;
    if (!file_.empty()) fs::remove(file_, ignored);
    // Each was created empty; one that something else has filled meanwhile stays.
    for (auto folder = created_folders_.rbegin(); folder != created_folders_.rend(); ++folder)
      fs::remove(*folder, ignored);
  }

  std::vector<fs::path> created_folders_;
  fs::path file_;
};

TEST(RecoverBuiltinWindows, WithoutWindowsRootTheSystemDriveItselfIsSearched) {
  const Machine machine;
  const std::string copy = std::string(kUserPng) + ".Krel";
  const fs::path copy_path = dadadev::path_from_utf8(copy);
  const PlacedUnderC placed(copy_path, krel_encrypt(catalogue_content("win11", kUserPng)));
  const std::map<std::string, Bytes> folder_before = snapshot(copy_path.parent_path());
  const std::map<std::string, Bytes> tree_before = snapshot(machine.start);

  const CliRun run = run_cli({"recover", label(machine.start), "--builtin", "--yes"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const Lines head = {
      "Starting decryption at: " + label(machine.start),
      "Trying to derive keystream from known cleartexts...",
      "Found encrypted file: " + copy + " (win11)",
  };
  const Lines keystream = {
      "Krel encrypted file with suffix: .Krel",
      "Keystream found (len=1). Walking path...",
  };
  EXPECT_THAT(lines_of(run.out),
              ElementsAreArray(head + proved(copy, std::string(kUserPng)) + keystream + machine.walk_lines()));
  machine.expect_recovered();
  EXPECT_EQ(snapshot(copy_path.parent_path()), folder_before) << "the search writes nothing beside the copy";
  for (const auto& [path, bytes] : tree_before)
    EXPECT_EQ(krelgen::read_file(dadadev::path_from_utf8(path)), bytes) << path << " was read only";
}

#endif

}  // namespace
