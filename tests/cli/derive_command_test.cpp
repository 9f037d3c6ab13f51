// The command-line program, driven in-process as a user's shell would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app.hpp"
#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using testing_support::label;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using cli_testing::CliRun;
using cli_testing::run_cli;

// A cleartext of `size` bytes and its Krel-model encrypted copy.
struct Pair {
  std::filesystem::path cleartext, encrypted;
};

Pair make_pair(const TempDir& dir, const std::filesystem::path& clear_name, const std::filesystem::path& enc_name,
               std::size_t size) {
  const dadadev::Bytes plain = krelgen::text_bytes(7, size);
  dadadev::Bytes cipher = plain;
  krelgen::KrelModel(42).apply(cipher, 0);
  return {dir.write(clear_name, plain), dir.write(enc_name, cipher)};
}

TEST(DeriveCommand, PrintsTheLibraryMessagesThenSuffixAndBlockCount) {
  const TempDir dir;
  const Pair pair = make_pair(dir, "report.txt", "report.txt.KrelXyz", 2 * dadadev::CHUNK_SIZE + 1100);
  const CliRun run = run_cli({"derive", label(pair.cleartext), label(pair.encrypted)});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string c = label(pair.cleartext), e = label(pair.encrypted);
  EXPECT_EQ(run.out, "Verifying keystream: decrypting " + e + " and comparing against " + c +
                         "...\n"
                         "Verification PASSED: decrypting " +
                         e + " with the derived keystream reproduces " + c +
                         " exactly (SHA1 match).\n"
                         "Krel encrypted file with suffix: .KrelXyz\n"
                         "Keystream blocks: 3\n");
}

TEST(DeriveCommand, NonAsciiNamesReachTheFilesAndTheOutput) {
  const TempDir dir;
  const std::filesystem::path clear_name = dadadev::path_from_utf8("Café 日本.txt");
  const std::filesystem::path enc_name = dadadev::path_from_utf8("Café 日本.txt.Krel");
  const Pair pair = make_pair(dir, clear_name, enc_name, 1500);
  const CliRun run = run_cli({"derive", label(pair.cleartext), label(pair.encrypted)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("reproduces " + label(pair.cleartext) + " exactly"));
  EXPECT_THAT(run.out, HasSubstr("Krel encrypted file with suffix: .Krel\n"));
}

TEST(DeriveCommand, AnUnprovedPairExitsOneWithTheReasonLogged) {
  const TempDir dir;
  const auto clear = dir.write("a.txt", krelgen::text_bytes(1, 100));
  const auto enc = dir.write("a.txt.Krel", krelgen::text_bytes(1, 101));
  const CliRun run = run_cli({"derive", label(clear), label(enc)});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Encrypted data length does not match known cleartext length for " + label(enc) +
                         ". Skipping...\n");
}

TEST(DeriveCommand, AMissingCleartextIsLoggedAndExitsOne) {
  const TempDir dir;
  const CliRun run = run_cli({"derive", label(dir / "absent.txt"), label(dir / "absent.txt.Krel")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, ::testing::StartsWith("Could not read cleartext file " + label(dir / "absent.txt") + ": "));
}

TEST(DeriveCommand, SaveWritesAKeystreamFileThatLoadsBack) {
  const TempDir dir;
  const Pair pair = make_pair(dir, "notes.txt", "notes.txt.Krel", dadadev::CHUNK_SIZE + 1100);
  const auto saved = dir / "infection.keystream";
  const CliRun run = run_cli({"derive", label(pair.cleartext), label(pair.encrypted), "--save", label(saved)});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Keystream saved to: " + label(saved) + "\n"));
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  EXPECT_EQ(loaded.suffix(), ".Krel");
  ASSERT_EQ(loaded.blocks().size(), 2u);
  const dadadev::Bytes cipher = krelgen::read_file(pair.encrypted);
  EXPECT_EQ(dadadev::decrypt(cipher, loaded.blocks()), krelgen::read_file(pair.cleartext));
  // Every block is recorded as proved by the pair, named by its encrypted file.
  const dadadev::BlockOrigin by_pair{dadadev::BlockSource::pair, label(pair.encrypted)};
  EXPECT_EQ(loaded.origins(), (dadadev::KeystreamOrigins{by_pair, by_pair}));
}

// A pair proves a chunk only where it holds two cycles (1024 bytes) of it:
// shorter, any two files "pass". Such a pair is inconclusive and saves
// nothing; the short last chunk of a longer pair is left out of what is saved.
struct ShortPairCase {
  const char* name;
  std::size_t size;
  bool unrelated;      // two unrelated files instead of the model's pair
  int status;
  std::size_t blocks;  // saved; 0: no file
  const char* line;    // printed
};
void PrintTo(const ShortPairCase& c, std::ostream* os) { *os << c.name; }

class DeriveShortPair : public ::testing::TestWithParam<ShortPairCase> {};

TEST_P(DeriveShortPair, SavesOnlyTheChunksItProves) {
  const ShortPairCase& c = GetParam();
  const TempDir dir;
  Pair pair = make_pair(dir, "notes.txt", "notes.txt.Krel", c.size);
  if (c.unrelated) {
    dir.write("notes.txt", krelgen::text_bytes(11, c.size));
    dir.write("notes.txt.Krel", krelgen::random_bytes(12, c.size));
  }
  const auto saved = dir / "infection.keystream";
  const CliRun run = run_cli({"derive", label(pair.cleartext), label(pair.encrypted), "--save", label(saved)});
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(c.line));
  if (c.blocks == 0) {
    EXPECT_THAT(run.out, Not(HasSubstr("Verification PASSED")));
    EXPECT_FALSE(std::filesystem::exists(saved));
    return;
  }
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  ASSERT_EQ(loaded.blocks().size(), c.blocks);
  for (const dadadev::BlockOrigin& origin : loaded.origins()) EXPECT_EQ(origin.source, dadadev::BlockSource::pair);
  const dadadev::Keystream model = krelgen::KrelModel(42).keystream(c.blocks);
  EXPECT_EQ(loaded.blocks(), model);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DeriveShortPair,
    ::testing::Values(
        ShortPairCase{"UnrelatedFilesOf300Bytes", 300, true, 1, 0, "Verification INCONCLUSIVE: "},
        ShortPairCase{"OneByte", 1, false, 1, 0, "holds 1 byte, no byte beyond the keystream's first cycle"},
        ShortPairCase{"OneCycle", 512, false, 1, 0, "reproduces any cleartext; the keystream is not proved."},
        ShortPairCase{"OneCycleAndAByte", 513, false, 1, 0, "holds 513 bytes, fewer than two cycles"},
        ShortPairCase{"UnderTwoCycles", 1023, false, 1, 0, "Verification INCONCLUSIVE: "},
        ShortPairCase{"TwoCycles", 1024, false, 0, 1, "Verification PASSED: "},
        ShortPairCase{"ShortLastChunk", dadadev::CHUNK_SIZE + 300, false, 0, 1,
                      "holds 300 bytes of chunk 1, fewer than two cycles of the keystream (1024 bytes): the block "
                      "of chunk 1 is not proved and is left out.\nKrel encrypted file with suffix: .Krel\n"
                      "Keystream blocks: 1\n"},
        ShortPairCase{"LastChunkOfTwoCycles", dadadev::CHUNK_SIZE + 1024, false, 0, 2, "Keystream blocks: 2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeriveCommand, SaveNamesTheEncryptedFileAsTyped) {
  const TempDir dir;
  const Pair pair = make_pair(dir, "notes.txt", "notes.txt.Krel", 2000);
  const std::string typed = label(dir / "." / "notes.txt.Krel");  // not the path's shortest form
  const auto saved = dir / "infection.keystream";
  const CliRun run = run_cli({"derive", label(pair.cleartext), typed, "--save", label(saved)});
  ASSERT_EQ(run.status, 0) << run.err;
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  EXPECT_EQ(loaded.origins(), (dadadev::KeystreamOrigins{{dadadev::BlockSource::pair, typed}}));
}

TEST(DeriveCommand, SaveNeverWritesOverAFileOfThePair) {
  const TempDir dir;
  const Pair pair = make_pair(dir, "notes.txt", "notes.txt.Krel", 2000);
  const dadadev::Bytes before = krelgen::read_file(pair.encrypted);
  const CliRun run = run_cli({"derive", label(pair.cleartext), label(pair.encrypted), "--save", label(pair.encrypted)});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "") << "nothing may be derived before the refusal";
  EXPECT_THAT(run.err, HasSubstr(label(pair.encrypted) + ", a file this run reads"));
  EXPECT_EQ(krelgen::read_file(pair.encrypted), before);
}

TEST(DeriveCommand, SaveIntoAMissingFolderIsRefusedBeforeReading) {
  const TempDir dir;
  const Pair pair = make_pair(dir, "notes.txt", "notes.txt.Krel", 2000);
  const CliRun run =
      run_cli({"derive", label(pair.cleartext), label(pair.encrypted), "--save", label(dir / "no" / "ks.bin")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("does not exist"));
}

// Wrong command lines exit 2 with a word on standard error and nothing done.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& usage, std::ostream* os) { *os << usage.name; }

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsTwoWithAMessageOnStandardError) {
  const CliRun run = run_cli(GetParam().args);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UsageError,
                         ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"DeriveAlone", {"derive"}},
                                           UsageCase{"OneFile", {"derive", "only-one"}},
                                           UsageCase{"ThreeFiles", {"derive", "a", "b", "c"}},
                                           UsageCase{"UnknownOption", {"derive", "a", "b", "--bogus"}},
                                           UsageCase{"SaveWithoutFile", {"derive", "a", "b", "--save"}},
                                           UsageCase{"UnknownCommand", {"frobnicate"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Program, VersionAndHelp) {
  const CliRun version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dadadev 1.0.4\n");

  const CliRun help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("derive"));
  EXPECT_THAT(help.out, HasSubstr("Exit status"));

  const CliRun derive_help = run_cli({"derive", "--help"});
  EXPECT_EQ(derive_help.status, 0);
  EXPECT_THAT(derive_help.out, HasSubstr("--save"));
  EXPECT_THAT(derive_help.out, HasSubstr("CLEARTEXT"));
}

}  // namespace
