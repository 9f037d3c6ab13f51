// `dadadev recover`, driven in-process on generated infected trees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app.hpp"
#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "progress_line.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::lines_of;
using cli_testing::run_cli;
using cli_testing::snapshot;
#ifndef _WIN32
using cli_testing::open_to_all;
using cli_testing::run_cli_unprivileged;
#endif
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::path_from_utf8;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 42;

Bytes krel_encrypt(Bytes plain) {
  krelgen::KrelModel(kInfection).apply(plain, 0);
  return plain;
}

// An infected tree beside a backup holding the cleartext of one of its files.
// Every folder holds one encrypted file and at most one subfolder, so that the
// walk's order does not depend on how the file system lists entries:
//
//   backup/report.txt                           the victim's copy of the original
//   infected/report.txt.Krel                    its encrypted copy (the known pair)
//   infected/Documents/notes.txt.KREL           renamed by Krel but never encrypted
//   infected/Documents/Pictures/big.bin.krel    longer than the keystream covers
//   infected/Documents/Pictures/2024/.Krel      nothing but the suffix: fails
//   infected/Documents/Pictures/2024/Scans/scan.png.Krel
//                                               a picture renamed but never encrypted
//                                               (its entropy alone would look encrypted)
struct Infection {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path documents = start / "Documents";
  fs::path pictures = documents / "Pictures";
  fs::path year = pictures / "2024";
  fs::path scans = year / "Scans";
  Bytes report = krelgen::text_bytes(7, 1500);  // one full block: covers the first chunk
  Bytes notes = krelgen::text_bytes(8, 3000);
  Bytes big = krelgen::random_bytes(9, CHUNK_SIZE + 1000);
  Bytes scan = testing_support::png_file(3000);
  fs::path cleartext = dir.write(fs::path("backup") / "report.txt", report);
  fs::path encrypted = dir.write(fs::path("infected") / "report.txt.Krel", krel_encrypt(report));
  fs::path keystream_file = dir / "saved.keystream";

  Infection() {
    dir.write(documents.lexically_relative(dir.path()) / "notes.txt.KREL", notes);
    dir.write(pictures.lexically_relative(dir.path()) / "big.bin.krel", krel_encrypt(big));
    dir.write(year.lexically_relative(dir.path()) / ".Krel", krelgen::random_bytes(10, 64));
    dir.write(scans.lexically_relative(dir.path()) / "scan.png.Krel", scan);
    const dadadev::Keystream saved = krelgen::KrelModel(kInfection).keystream(1);
    dadadev::save_keystream_file(keystream_file, saved, ".Krel", testing_support::origins_of(saved));
    // Saved for its owner alone: the runs as another user read it too.
    fs::permissions(keystream_file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  }

  [[nodiscard]] std::vector<std::string> pair_args() const {
    return {"recover", label(start), "--pair", label(cleartext), label(encrypted), "--yes"};
  }

  // What the walk prints for this tree, in order; the failure's reason is the
  // system's and is matched by its beginning only.
  [[nodiscard]] std::vector<::testing::Matcher<std::string>> walk_lines() const {
    const std::string report_enc = label(start / "report.txt.Krel");
    const std::string notes_enc = label(documents / "notes.txt.KREL");
    const std::string big_enc = label(pictures / "big.bin.krel");
    const std::string partial = label(pictures / "big.bin.partial-decrypted");
    const std::string only_suffix = label(year / ".Krel");
    return {
        "Found encrypted file: " + report_enc,
        "  Checking if encrypted: True",
        "  Decrypted " + label(start / "report.txt") + " successfully.",
        "Found encrypted file: " + notes_enc,
        "  Checking if encrypted: False",
        "  Making a copy of notes.txt.KREL as it does not appear to be encrypted: " +
            label(documents / "notes.already_cleartext.txt"),
        "  Decrypted " + label(documents / "notes.txt") + " successfully.",
        "Found encrypted file: " + big_enc,
        "  Checking if encrypted: True",
        "  WARNING: only partial keystream coverage available for big.bin.krel -- some bytes could not be "
        "recovered and are still encrypted. Saving as " +
            partial,
        "  Partially decrypted " + partial + ".",
        "Found encrypted file: " + only_suffix,
        StartsWith("  Error processing " + only_suffix + ": "),
        "Found encrypted file: " + label(scans / "scan.png.Krel"),
        "  Checking if encrypted: False",
        "  Making a copy of scan.png.Krel as it does not appear to be encrypted: " +
            label(scans / "scan.already_cleartext.png"),
        "  Decrypted " + label(scans / "scan.png") + " successfully.",
        testing_support::not_its_type(".png"),
        "Finished. Processed 4 files.",
        "Summary: 3 fully decrypted, 1 partially decrypted, 2 copied as already cleartext, 1 failed, not counted as "
        "processed (see the \"Error processing\" lines).",
    };
  }

  // The outputs a completed walk leaves, checked byte for byte.
  void expect_recovered() const {
    EXPECT_TRUE(same_bytes(krelgen::read_file(start / "report.txt"), report));
    EXPECT_TRUE(same_bytes(krelgen::read_file(documents / "notes.already_cleartext.txt"), notes));
    EXPECT_TRUE(same_bytes(krelgen::read_file(scans / "scan.already_cleartext.png"), scan));
    EXPECT_TRUE(fs::exists(documents / "notes.txt")) << "a cleartext copy is decrypted as well";
    EXPECT_FALSE(fs::exists(pictures / "big.bin")) << "a partial result never takes the complete name";
    const Bytes partial = krelgen::read_file(pictures / "big.bin.partial-decrypted");
    ASSERT_EQ(partial.size(), big.size());
    const Bytes big_enc = krelgen::read_file(pictures / "big.bin.krel");
    EXPECT_TRUE(same_bytes(dadadev::ByteView(partial).first(CHUNK_SIZE), dadadev::ByteView(big).first(CHUNK_SIZE)));
    EXPECT_TRUE(
        same_bytes(dadadev::ByteView(partial).subspan(CHUNK_SIZE), dadadev::ByteView(big_enc).subspan(CHUNK_SIZE)))
        << "bytes without keystream stay as they were";
  }
};

std::vector<::testing::Matcher<std::string>> operator+(std::vector<::testing::Matcher<std::string>> head,
                                                       const std::vector<::testing::Matcher<std::string>>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RecoverCommand, PairRunPrintsEveryStepInOrderAndWritesTheOutputs) {
  const Infection scene;
  const std::map<std::string, Bytes> before = snapshot(scene.start);
  const std::string c = label(scene.cleartext), e = label(scene.encrypted);
  // Blanks around the start folder are dropped, as in the desktop program.
  const CliRun run = run_cli({"recover", "  " + label(scene.start) + "\t ", "--pair", c, e, "--yes"});

  EXPECT_EQ(run.status, 3) << "the file named only by the suffix fails";
  EXPECT_EQ(run.err, "");
  const std::vector<::testing::Matcher<std::string>> head = {
      "Starting decryption at: " + label(scene.start),
      "Trying to derive keystream from custom pair:",
      "  cleartext: " + c,
      "  encrypted: " + e,
      "Verifying keystream: decrypting " + e + " and comparing against " + c + "...",
      "Verification PASSED: decrypting " + e + " with the derived keystream reproduces " + c + " exactly (SHA1 match).",
      "Krel encrypted file with suffix: .Krel",
      "Keystream found (len=1). Walking path...",
  };
  EXPECT_THAT(lines_of(run.out), ::testing::ElementsAreArray(head + scene.walk_lines()));
  scene.expect_recovered();
  for (const auto& [path, bytes] : before)
    EXPECT_EQ(krelgen::read_file(path_from_utf8(path)), bytes) << path << " was read only";
}

// A pair of less than two cycles (1024 bytes) is its own keystream whatever
// its files: refused before anything is written, unless asked for; then used
// and marked as not proved, in the log and in a saved keystream.
TEST(RecoverCommand, AShortPairIsRefusedUnlessAskedForThenMarkedNotProved) {
  const TempDir dir;
  const fs::path start = dir / "infected";
  const Bytes known = krelgen::text_bytes(4, 300);
  const fs::path clear = dir.write(fs::path("backup") / "todo.txt", known);
  const fs::path enc = dir.write(fs::path("infected") / "todo.txt.Krel", krel_encrypt(known));
  const Bytes memo = krelgen::text_bytes(5, 100);
  dir.write(fs::path("infected") / "memo.txt.Krel", krel_encrypt(memo));
  const std::string why = "Pair too short: A pair shorter than two cycles of the keystream (1024 bytes) proves "
                          "nothing: within one cycle any two files decrypt into each other. " +
                          label(clear) + " holds 300 bytes. Give --accept-unproved-pair to use it anyway, marked as "
                          "not proved.";
  const fs::path saved = dir / "short.keystream";
  const auto before = snapshot(dir.path());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"recover", label(start), "--pair", label(clear), label(enc), "--yes"},
        std::vector<std::string>{"keystream", label(start), "--pair", label(clear), label(enc), "--save", label(saved)}}) {
    const CliRun refused = run_cli(args);
    EXPECT_EQ(refused.status, 2) << args[0];
    EXPECT_THAT(refused.err, HasSubstr(why)) << args[0];
    EXPECT_EQ(snapshot(dir.path()), before) << args[0] << ": nothing written";
  }

  const CliRun run =
      run_cli({"recover", label(start), "--pair", label(clear), label(enc), "--accept-unproved-pair", "--yes"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_THAT(lines, Contains(StartsWith("Verification INCONCLUSIVE: " + label(enc) + " holds 300 bytes")));
  EXPECT_THAT(lines, Not(Contains(StartsWith("Verification PASSED"))));
  EXPECT_THAT(lines, Contains("Using the unproved keystream as asked: chunk 0 is marked as not proved."));
  EXPECT_THAT(lines, Contains("  Chunk 0: not proved (too short a part of the pair " + label(enc) + ")"));
  EXPECT_TRUE(same_bytes(krelgen::read_file(start / "memo.txt"), memo));

  const CliRun built = run_cli(
      {"keystream", label(start), "--pair", label(clear), label(enc), "--accept-unproved-pair", "--save", label(saved)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  EXPECT_EQ(loaded.origins(), (dadadev::KeystreamOrigins{{dadadev::BlockSource::inferred,
                                                         "not proved: too short a part of the pair " + label(enc)}}))
      << "saved, never as proved";
}

TEST(RecoverCommand, KeystreamSavedByDeriveDecryptsWithTheSuffixItCarries) {
  const TempDir dir;
  const fs::path start = dir / "infected";
  const fs::path saved = dir / "infection.keystream";
  // Krel's suffix here carries an id; a file with the bare ".Krel" is not of this infection.
  const Bytes plain = krelgen::text_bytes(1, CHUNK_SIZE + 1100);  // two blocks
  const fs::path clear = dir.write(fs::path("backup") / "plan.txt", plain);
  const fs::path enc = dir.write(fs::path("elsewhere") / "plan.txt.id-7F3A.Krel", krel_encrypt(plain));
  const CliRun derive = run_cli({"derive", label(clear), label(enc), "--save", label(saved)});
  ASSERT_EQ(derive.status, 0) << derive.err;

  const Bytes letter = krelgen::random_bytes(2, 2 * CHUNK_SIZE);
  dir.write(fs::path("infected") / "letter.doc.ID-7f3a.krel", krel_encrypt(letter));
  const Bytes other = krelgen::random_bytes(3, 900);
  dir.write(fs::path("infected") / "sub" / "other.doc.Krel", other);

  const CliRun run = run_cli({"recover", label(start), "--keystream", label(saved), "--yes"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string found = label(start / "letter.doc.ID-7f3a.krel");
  EXPECT_THAT(lines_of(run.out),
              ::testing::ElementsAre(
                  "Starting decryption at: " + label(start), "Loaded keystream file: " + label(saved),
                  "Krel encrypted file with suffix: .id-7F3A.Krel", "Keystream found (len=2). Walking path...",
                  "Found encrypted file: " + found, "  Checking if encrypted: True",
                  "  Decrypted " + label(start / "letter.doc") + " successfully.", testing_support::not_its_type(".doc"),
                  "Finished. Processed 1 files.",
                  "Summary: 1 fully decrypted, 0 partially decrypted, 0 copied as already "
                  "cleartext, 0 failed."));
  EXPECT_TRUE(same_bytes(krelgen::read_file(start / "letter.doc"), letter));
  EXPECT_FALSE(fs::exists(start / "sub" / "other.doc"));
}

TEST(RecoverCommand, SavedKeystreamRunGivesTheSameWalkAsThePair) {
  const Infection scene;
  const CliRun run = run_cli({"recover", label(scene.start), "--keystream", label(scene.keystream_file), "--yes"});
  EXPECT_EQ(run.status, 3) << run.err;
  const std::vector<::testing::Matcher<std::string>> head = {
      "Starting decryption at: " + label(scene.start),
      "Loaded keystream file: " + label(scene.keystream_file),
      "Krel encrypted file with suffix: .Krel",
      "Keystream found (len=1). Walking path...",
  };
  EXPECT_THAT(lines_of(run.out), ::testing::ElementsAreArray(head + scene.walk_lines()));
  scene.expect_recovered();
}

TEST(RecoverCommand, UnprovedPairExitsOneAfterTheAbortLineAndWritesNothing) {
  const Infection scene;
  // The same length as the cleartext, but its XOR with it does not repeat every 512 bytes.
  const fs::path fake = scene.dir.write(fs::path("infected") / "fake.txt.Krel", krelgen::random_bytes(5, 1500));
  const std::map<std::string, Bytes> before = snapshot(scene.dir.path());
  const std::string c = label(scene.cleartext), e = label(fake);

  const CliRun run = run_cli({"recover", label(scene.start), "--pair", c, e, "--yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(lines_of(run.out),
              ::testing::ElementsAre(
                  "Starting decryption at: " + label(scene.start),
                  "Trying to derive keystream from custom pair:", "  cleartext: " + c, "  encrypted: " + e,
                  "Verifying keystream: decrypting " + e + " and comparing against " + c + "...",
                  "Verification FAILED: decrypting " + e + " with the derived keystream does NOT reproduce " + c +
                      " (SHA1 mismatch) -- discarding this keystream.",
                  "No keystream generated from the provided cleartext/encrypted pair. Aborting."));
  EXPECT_EQ(snapshot(scene.dir.path()), before);
}

TEST(RecoverCommand, IdenticalPairIsNoKeystreamEither) {
  const Infection scene;
  scene.dir.write(fs::path("infected") / "report.txt.Krel", scene.report);
  const std::map<std::string, Bytes> before = snapshot(scene.dir.path());
  const CliRun run = run_cli(scene.pair_args());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("is byte-identical to"));
  EXPECT_THAT(run.out, Not(HasSubstr("Krel encrypted file with suffix")));
  EXPECT_THAT(run.out, ::testing::EndsWith("Aborting.\n"));
  EXPECT_EQ(snapshot(scene.dir.path()), before);
}

// Refused input: exit 2, the reason on standard error, nothing on standard
// output, nothing written; the disclaimer is accepted in every case so that
// only the input decides.
struct Refusal {
  const char* name;
  std::function<std::vector<std::string>(const Infection&)> args;
  std::string says;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class RefusedInput : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedInput, ExitsTwoWithTheReasonAndTouchesNothing) {
  const Infection scene;
  const fs::path damaged = scene.dir / "damaged.keystream";
  Bytes saved = krelgen::read_file(scene.keystream_file);
  saved[saved.size() / 2] ^= 0x01;
  krelgen::write_file(damaged, saved);
  const std::map<std::string, Bytes> before = snapshot(scene.dir.path());

  std::vector<std::string> args = GetParam().args(scene);
  const CliRun run = run_cli(args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(GetParam().says));
  EXPECT_THAT(run.err, Not(HasSubstr("Do you acknowledge"))) << "refused before the disclaimer is asked";
  EXPECT_EQ(snapshot(scene.dir.path()), before);

  // A person at a terminal who would accept is not asked either.
  args.erase(std::remove(args.begin(), args.end(), "--yes"), args.end());
  std::istringstream answers("y\n");
  const CliRun asked = run_cli(args, {&answers, true, false});
  EXPECT_EQ(asked.status, 2);
  EXPECT_EQ(asked.out, "");
  EXPECT_THAT(asked.err, HasSubstr(GetParam().says));
  EXPECT_THAT(asked.err, Not(HasSubstr("Do you acknowledge")));
  EXPECT_EQ(snapshot(scene.dir.path()), before);
}

std::vector<std::string> with_pair(const std::string& start, const std::string& clear, const std::string& enc) {
  return {"recover", start, "--pair", clear, enc, "--yes"};
}

std::vector<std::string> with_keystream(const Infection& s, const std::string& file) {
  return {"recover", label(s.start), "--keystream", file, "--yes"};
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedInput,
    ::testing::Values(
        Refusal{"BlankStart",
                [](const Infection& s) { return with_pair(" \t ", label(s.cleartext), label(s.encrypted)); },
                "Please provide a start path"},
        Refusal{"BlankStartBeforeMissingFiles",
                [](const Infection& s) { return with_pair("", label(s.dir / "none"), label(s.dir / "none")); },
                "Please provide a start path"},
        Refusal{"MissingStart",
                [](const Infection& s) {
                  return with_pair(label(s.dir / "nowhere"), label(s.cleartext), label(s.encrypted));
                },
                "Start path must be an existing directory"},
        Refusal{
            "StartIsAFile",
            [](const Infection& s) { return with_pair(label(s.cleartext), label(s.cleartext), label(s.encrypted)); },
            "Start path must be an existing directory"},
        Refusal{"BlankCleartext",
                [](const Infection& s) { return with_pair(label(s.start), "  ", label(s.encrypted)); },
                "Please provide both a cleartext file and its matching encrypted file."},
        Refusal{"BlankEncryptedBeforeMissingCleartext",
                [](const Infection& s) { return with_pair(label(s.start), label(s.dir / "none.txt"), ""); },
                "Please provide both a cleartext file and its matching encrypted file."},
        Refusal{
            "MissingCleartext",
            [](const Infection& s) { return with_pair(label(s.start), label(s.dir / "none.txt"), label(s.encrypted)); },
            "Invalid cleartext file"},
        Refusal{"CleartextIsAFolder",
                [](const Infection& s) { return with_pair(label(s.start), label(s.documents), label(s.encrypted)); },
                "Invalid cleartext file"},
        Refusal{"MissingEncrypted",
                [](const Infection& s) {
                  return with_pair(label(s.start), label(s.cleartext), label(s.start / "none.txt.Krel"));
                },
                "Invalid encrypted file"},
        Refusal{"EncryptedIsAFolder",
                [](const Infection& s) { return with_pair(label(s.start), label(s.cleartext), label(s.documents)); },
                "Invalid encrypted file"},
        Refusal{"MissingKeystreamFile",
                [](const Infection& s) { return with_keystream(s, label(s.dir / "none.keystream")); },
                "Invalid keystream file"},
        Refusal{"KeystreamFileIsAFolder", [](const Infection& s) { return with_keystream(s, label(s.documents)); },
                "Invalid keystream file"},
        Refusal{"DamagedKeystreamFile",
                [](const Infection& s) { return with_keystream(s, label(s.dir / "damaged.keystream")); }, "damaged"},
        Refusal{"NotAKeystreamFile", [](const Infection& s) { return with_keystream(s, label(s.cleartext)); },
                "is not a keystream file"},
        Refusal{"MissingStartWithKeystream",
                [](const Infection& s) {
                  return std::vector<std::string>{"recover", label(s.dir / "nowhere"), "--keystream",
                                                  label(s.keystream_file), "--yes"};
                },
                "Start path must be an existing directory"},
        Refusal{"NeitherPairNorKeystream",
                [](const Infection& s) {
                  return std::vector<std::string>{"recover", label(s.start), "--yes"};
                },
                "--pair"},
        Refusal{"APairOfOneFile",
                [](const Infection& s) {
                  return std::vector<std::string>{"recover",     label(s.start), "--pair", label(s.cleartext),
                                                  "--pair",      label(s.cleartext), label(s.encrypted),
                                                  "--yes"};
                },
                "--pair takes two files"},
        Refusal{"PairOfOneFile",
                [](const Infection& s) {
                  return std::vector<std::string>{"recover", label(s.start), "--yes", "--pair", label(s.cleartext)};
                },
                "--pair"},
        Refusal{"NoStart",
                [](const Infection& s) {
                  return std::vector<std::string>{"recover", "--keystream", label(s.keystream_file), "--yes"};
                },
                "START"}),
    [](const auto& info) { return std::string(info.param.name); });

// The disclaimer must be accepted before a recovery.
TEST(RecoverDisclaimer, WithoutATerminalItMustBeAcceptedWithYes) {
  const Infection scene;
  const std::map<std::string, Bytes> before = snapshot(scene.dir.path());
  std::vector<std::string> args = scene.pair_args();
  args.pop_back();                    // no --yes
  std::istringstream answers("y\n");  // there, but not a terminal: never read
  const CliRun run = run_cli(args, {&answers, false, false});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("--yes"));
  EXPECT_THAT(run.err, HasSubstr("no terminal"));
  EXPECT_THAT(run.err, HasSubstr(std::string(dadadev::disclaimer)));
  EXPECT_EQ(snapshot(scene.dir.path()), before);
}

TEST(RecoverDisclaimer, AcceptedAtTheTerminalTheRunGoesOn) {
  const Infection scene;
  std::vector<std::string> args = scene.pair_args();
  args.pop_back();
  std::istringstream answers("y\n");
  const CliRun run = run_cli(args, {&answers, true, false});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "Disclaimer:" + std::string(dadadev::disclaimer) +
                         "\nDo you acknowledge the risks and wish to proceed with decryption? [y/N] ");
  EXPECT_THAT(run.out, StartsWith("Starting decryption at: " + label(scene.start) + "\n"));
  scene.expect_recovered();
}

class DeclinedDisclaimer : public ::testing::TestWithParam<const char*> {};

TEST_P(DeclinedDisclaimer, ExitsTwoAndWritesNothing) {
  const Infection scene;
  const std::map<std::string, Bytes> before = snapshot(scene.dir.path());
  std::vector<std::string> args = scene.pair_args();
  args.pop_back();
  std::istringstream answers(GetParam());
  const CliRun run = run_cli(args, {&answers, true, false});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Do you acknowledge the risks"));
  EXPECT_THAT(run.err, HasSubstr("nothing was done"));
  EXPECT_EQ(snapshot(scene.dir.path()), before);
}

// Enter alone takes the default, No; the end of input is no consent either.
INSTANTIATE_TEST_SUITE_P(Answers, DeclinedDisclaimer, ::testing::Values("\n", "n\n", "no\n", "yess\n", ""));

// The live progress line goes to standard error on a terminal, and only there.
TEST(RecoverProgress, OnATerminalStandardErrorShowsFilesAndBytesAndStandardOutputIsUnchanged) {
  const Infection scene;
  const CliRun quiet = run_cli(scene.pair_args(), {nullptr, false, false});
  ASSERT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.err, "") << "no progress without a terminal";

  // A second walk handles the same files and replaces the outputs.
  const CliRun live = run_cli(scene.pair_args(), {nullptr, false, true});
  ASSERT_EQ(live.status, 3);
  EXPECT_EQ(live.out, quiet.out);
  EXPECT_THAT(live.err, HasSubstr("/5 files")) << "files done of the five the walk handles";
  std::uintmax_t total = 0;  // of the five files bearing the suffix
  for (const fs::path& file : {scene.encrypted, scene.documents / "notes.txt.KREL", scene.pictures / "big.bin.krel",
                               scene.year / ".Krel", scene.scans / "scan.png.Krel"})
    total += fs::file_size(file);
  EXPECT_THAT(live.err, HasSubstr(" of " + dadadev::human_bytes(static_cast<double>(total))))
      << "bytes done of the total";
  EXPECT_THAT(live.err, ::testing::EndsWith("\r")) << "the line is cleared before the last messages";
  scene.expect_recovered();
}

// Names beyond ASCII, in the tree, the start folder and the pair.
TEST(RecoverCommand, NonAsciiNamesWorkEndToEnd) {
  const TempDir dir;
  const fs::path start = dir / path_from_utf8("Données clients");
  const fs::path photos = start / path_from_utf8("写真 2024");
  const Bytes plain = krelgen::text_bytes(11, 4000);
  const fs::path clear = dir.write(fs::path("backup") / path_from_utf8("Résumé 履歴書.txt"), plain);
  const fs::path enc = dir.write(fs::path(path_from_utf8("Données clients")) / path_from_utf8("Résumé 履歴書.txt.Krel"),
                                 krel_encrypt(plain));
  const Bytes photo = krelgen::random_bytes(12, 5000);
  dir.write(photos.lexically_relative(dir.path()) / path_from_utf8("été ☀.jpg.Krel"), krel_encrypt(photo));

  const CliRun run = run_cli({"recover", label(start), "--pair", label(clear), label(enc), "--yes"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("Starting decryption at: " + label(start) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  cleartext: " + label(clear) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("Found encrypted file: " + label(photos / path_from_utf8("été ☀.jpg.Krel")) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("  Decrypted " + label(photos / path_from_utf8("été ☀.jpg")) + " successfully.\n"));
  EXPECT_THAT(run.out, HasSubstr("Summary: 2 fully decrypted, 0 partially decrypted"));
  EXPECT_TRUE(same_bytes(krelgen::read_file(photos / path_from_utf8("été ☀.jpg")), photo));
  EXPECT_TRUE(same_bytes(krelgen::read_file(start / path_from_utf8("Résumé 履歴書.txt")), plain));
}

#ifndef _WIN32

TEST(RecoverAccess, AnUnreadablePairFileIsReportedAndNoKeystreamMeansExitOne) {
  const Infection scene;
  open_to_all(scene.dir.path());
  const std::map<std::string, Bytes> before = snapshot(scene.start);
  fs::permissions(scene.cleartext, fs::perms::none);
  const CliRun run = run_cli_unprivileged(scene.pair_args());
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_THAT(lines[4], StartsWith("Could not read cleartext file " + label(scene.cleartext) + ": "));
  EXPECT_EQ(lines[5], "No keystream generated from the provided cleartext/encrypted pair. Aborting.");
  EXPECT_EQ(snapshot(scene.start), before);
}

TEST(RecoverAccess, UnreadableFilesAndFoldersOfTheTreeDoNotStopTheWalk) {
  const Infection scene;
  const fs::path locked = scene.start / "Locked";
  scene.dir.write(locked.lexically_relative(scene.dir.path()) / "secret.doc.Krel",
                  krel_encrypt(krelgen::random_bytes(4, 900)));
  open_to_all(scene.dir.path());
  fs::permissions(locked, fs::perms::none);
  fs::permissions(scene.documents / "notes.txt.KREL", fs::perms::none);

  const CliRun run =
      run_cli_unprivileged({"recover", label(scene.start), "--keystream", label(scene.keystream_file), "--yes"});
  fs::permissions(locked, fs::perms::all);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Found encrypted file: " + label(scene.documents / "notes.txt.KREL") +
                                 "\n  Error processing " + label(scene.documents / "notes.txt.KREL") + ": "));
  EXPECT_THAT(run.out, Not(HasSubstr("secret.doc"))) << "nothing below a folder that cannot be listed is read";
  EXPECT_THAT(run.out, HasSubstr("\nError processing folder " + label(locked) +
                                 ": the folder cannot be listed: Permission denied; nothing below it was handled.\n"))
      << "but the folder is named";
  EXPECT_THAT(run.out, HasSubstr("Finished. Processed 3 files.\n"
                                 "Summary: 2 fully decrypted, 1 partially decrypted, 1 copied as already cleartext, "
                                 "3 failed, not counted as processed (see the \"Error processing\" lines).\n"));
  EXPECT_TRUE(same_bytes(krelgen::read_file(scene.start / "report.txt"), scene.report));
  EXPECT_FALSE(fs::exists(scene.documents / "notes.already_cleartext.txt"));
}

#endif

TEST(RecoverCommand, HelpTellsTheRulesOfUse) {
  const CliRun help = run_cli({"recover", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--pair"));
  EXPECT_THAT(help.out, HasSubstr("--keystream"));
  EXPECT_THAT(help.out, HasSubstr("--yes"));
  EXPECT_THAT(help.out, HasSubstr("Exit status"));
}

}  // namespace
