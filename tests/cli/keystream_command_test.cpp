// `dadadev keystream` and `recover --infer`: the keystream built from the
// encrypted files themselves, alone or after a proved source.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "krel_model.hpp"
#include "plaintext_kinds.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using cli_testing::CliRun;
using cli_testing::lines_of;
using cli_testing::run_cli;
using cli_testing::snapshot;
using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t kInfection = 7;

Bytes encrypted(Bytes plain) {
  krelgen::KrelModel(kInfection).apply(plain, 0);
  return plain;
}

// Four programs long enough to reach chunk 3, a text file, and a long file
// of random bytes (compressed media) that reaches chunk 5, which nothing
// else reaches: chunks 0-3 can be inferred, 4-5 cannot.
struct Tree {
  TempDir dir;
  fs::path start = dir / "infected";
  std::vector<std::pair<fs::path, Bytes>> originals;

  explicit Tree(const std::string& suffix = ".x7.Krel") {
    for (std::uint64_t i = 0; i < 4; ++i)
      add(fs::path("Programs") / ("tool" + std::to_string(i) + ".exe"), plaintext::program(i + 1, 3 * CHUNK_SIZE + 400 * 1024 + 1000 * i), suffix);
    add(fs::path("Documents") / "notes.txt", krelgen::text_bytes(5, 4000), suffix);
    add(fs::path("Videos") / "clip.mp4", krelgen::random_bytes(6, 5 * CHUNK_SIZE + 1100), suffix);
  }

  void add(const fs::path& name, Bytes plain, const std::string& suffix) {
    dir.write(fs::path("infected") / (name.string() + suffix), encrypted(plain));
    originals.emplace_back(start / name, std::move(plain));
  }
};

TEST(KeystreamCommand, InfersSavesAndTheSavedKeystreamRecovers) {
  Tree tree;
  const fs::path saved = tree.dir / "inferred.keystream";
  const auto before = snapshot(tree.start);
  const CliRun built = run_cli({"keystream", label(tree.start), "--infer", "--save", label(saved)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  EXPECT_EQ(snapshot(tree.start), before) << "building a keystream writes nothing below START";
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains(StartsWith("Inferred chunk 0: ")));
  EXPECT_THAT(lines, Contains(StartsWith("Inferred chunks 1-3: ")));
  EXPECT_THAT(lines, Contains("Not inferred, chunks 4-5: no program, library, database or disk image padded with zeros reaches it."));
  EXPECT_THAT(lines, Contains("Krel encrypted file with suffix: .x7.Krel"));
  EXPECT_THAT(lines, Contains("  Chunks 0-3: inferred from the encrypted files"));
  EXPECT_EQ(lines.back(), "Keystream saved to: " + label(saved));

  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  EXPECT_EQ(loaded.suffix(), ".x7.Krel");
  ASSERT_EQ(loaded.blocks().size(), 4u);
  for (std::size_t chunk = 0; chunk < 4; ++chunk) {
    const krelgen::Cycle cycle = krelgen::KrelModel(kInfection).cycle(chunk);
    EXPECT_TRUE(same_bytes(loaded.blocks()[chunk], Bytes(cycle.begin(), cycle.end()))) << "chunk " << chunk;
    EXPECT_EQ(loaded.origins()[chunk].source, BlockSource::inferred);
    EXPECT_THAT(loaded.origins()[chunk].evidence, HasSubstr("files"));
  }

  const CliRun recovered = run_cli({"recover", label(tree.start), "--keystream", label(saved), "--yes"});
  EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_THAT(lines_of(recovered.out), Contains("  Chunks 0-3: inferred from the encrypted files"));
  for (const auto& [path, plain] : tree.originals) {
    if (plain.size() <= 4 * CHUNK_SIZE) {
      EXPECT_TRUE(same_bytes(krelgen::read_file(path), plain)) << label(path);
    } else {
      // The video reaches past the inferred chunks: only a partial output,
      // right as far as the keystream goes.
      EXPECT_FALSE(fs::exists(path));
      const Bytes partial = krelgen::read_file(path.string() + ".partial-decrypted");
      EXPECT_TRUE(same_bytes(dadadev::ByteView(partial).first(4 * CHUNK_SIZE), dadadev::ByteView(plain).first(4 * CHUNK_SIZE)));
    }
  }
}

TEST(KeystreamCommand, ExtendsAShortPairWithInferredChunks) {
  Tree tree(".Krel");
  const Bytes known = krelgen::text_bytes(11, 2000);
  const fs::path cleartext = tree.dir.write("backup/letter.txt", known);
  const fs::path copy = tree.dir.write("infected/letter.txt.Krel", encrypted(known));
  const fs::path saved = tree.dir / "merged.keystream";
  const CliRun built = run_cli(
      {"keystream", label(tree.start), "--pair", label(cleartext), label(copy), "--infer", "--save", label(saved)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains("  Chunk 0: proved by a known pair (" + label(copy) + ")"));
  EXPECT_THAT(lines, Contains("  Chunks 1-3: inferred from the encrypted files"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("Inferred chunk 0"))));
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  ASSERT_EQ(loaded.origins().size(), 4u);
  EXPECT_EQ(loaded.origins()[0].source, BlockSource::pair);
  EXPECT_EQ(loaded.origins()[3].source, BlockSource::inferred);
}

TEST(KeystreamCommand, SeveralPairsMergeAndAnotherInfectionsPairIsLeftOut) {
  Tree tree(".Krel");
  const Bytes letter = krelgen::text_bytes(11, 2000);
  const Bytes program = plaintext::program(99, 2 * CHUNK_SIZE + 100);
  const Bytes photo = krelgen::random_bytes(12, 5000);
  const fs::path letter_clear = tree.dir.write("backup/letter.txt", letter);
  const fs::path letter_enc = tree.dir.write("infected/letter.txt.Krel", encrypted(letter));
  const fs::path program_clear = tree.dir.write("backup/setup.exe", program);
  const fs::path program_enc = tree.dir.write("infected/setup.exe.Krel", encrypted(program));
  Bytes photo_other = photo;
  krelgen::KrelModel(kInfection + 1).apply(photo_other, 0);
  const fs::path photo_clear = tree.dir.write("backup/photo.jpg", photo);
  const fs::path photo_enc = tree.dir.write("elsewhere/photo.jpg.Krel", photo_other);
  const fs::path saved = tree.dir / "merged.keystream";
  const CliRun built = run_cli({"keystream", label(tree.start), "--pair", label(letter_clear), label(letter_enc),
                                "--pair", label(photo_clear), label(photo_enc), "--pair", label(program_clear),
                                label(program_enc), "--infer", "--save", label(saved)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains("Left out " + label(photo_enc) +
                              ": its chunk 0 disagrees with the keystream proved before it (another infection, or a "
                              "damaged file)."));
  EXPECT_THAT(lines, Contains("Keystream covers chunks 0-1 (the first 1.6 MiB of every file); the longest encrypted "
                              "file below the start folder needs 6."));
  EXPECT_THAT(lines, Contains("  Chunk 0: proved by a known pair (" + label(letter_enc) + ")"));
  EXPECT_THAT(lines, Contains("  Chunk 1: proved by a known pair (" + label(program_enc) + ")"));
  EXPECT_THAT(lines, Contains("  Chunks 2-3: inferred from the encrypted files"))
      << "the program's 100 bytes of chunk 2 give way to the agreeing inferred cycle";
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  ASSERT_EQ(loaded.blocks().size(), 4u);
  const dadadev::Keystream truth = krelgen::KrelModel(kInfection).keystream(4);
  EXPECT_EQ(loaded.blocks(), truth);

  // The same pairs without the program's: only chunk 0 is proved, and a
  // keystream file of the same infection adds the rest.
  const CliRun merged = run_cli({"keystream", label(tree.start), "--pair", label(letter_clear), label(letter_enc),
                                 "--keystream", label(saved)});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_THAT(lines_of(merged.out), Contains("Keystream blocks: 4"));
}

// A backup folder: one program at the place it had, a decoy of the video's
// name and size but other content, and a program of another size.
struct Backup {
  explicit Backup(Tree& tree, bool with_video = false) : folder(tree.dir / "backup") {
    for (const auto& [path, plain] : tree.originals) {
      const fs::path relative = fs::relative(path, tree.start);
      if (relative == fs::path("Programs") / "tool0.exe") {
        // A decoy of its name and size elsewhere: the file at the same place
        // is tried first.
        tree.dir.write(fs::path("backup") / "elsewhere" / "tool0.exe", krelgen::random_bytes(78, plain.size()));
        tree.dir.write(fs::path("backup") / relative, plain);
      }
      if (relative == fs::path("Programs") / "tool1.exe") {
        Bytes shorter(plain.begin(), plain.end() - 1);
        tree.dir.write(fs::path("backup") / "old" / "tool1.exe", shorter);
      }
      if (relative.filename() == "clip.mp4")
        tree.dir.write(fs::path("backup") / "Media" / "clip.mp4",
                       with_video ? plain : krelgen::random_bytes(77, plain.size()));
    }
  }
  fs::path folder;
};

TEST(KeystreamCommand, AReferenceFolderGivesItsKnownFilesAndDecoysProveNothing) {
  Tree tree(".Krel");
  const Backup backup(tree);
  const CliRun built = run_cli({"keystream", label(tree.start), "--reference", label(backup.folder)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains("Searching the reference folders for known files: " + label(backup.folder)));
  EXPECT_THAT(lines, Contains("Found 3 files of the name and size of an encrypted file (6 encrypted files below the "
                              "start folder)."));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("elsewhere")))) << "the file at the same place came first and sufficed";
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("Verification FAILED: decrypting "), HasSubstr("clip.mp4.Krel"))))
      << "the decoy is tried first (the longest) and proves nothing";
  EXPECT_THAT(lines, Contains("  Added chunks 0-3."));
  EXPECT_THAT(lines, Contains("Keystream covers chunks 0-3 (the first 3.1 MiB of every file); the longest encrypted "
                              "file below the start folder needs 6."));
  EXPECT_THAT(lines, Contains("  Chunks 0-3: proved by a known pair (" + label(tree.start / "Programs" / "tool0.exe.Krel") + ")"));
}

TEST(KeystreamCommand, TheReferenceSearchStopsOnceTheLongestFileIsCovered) {
  Tree tree(".Krel");
  const Backup backup(tree, true);
  const CliRun built = run_cli({"keystream", label(tree.start), "--reference", label(backup.folder)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains("  Added chunks 0-5."));
  EXPECT_THAT(lines, Contains("The keystream covers the longest encrypted file: the search stops."));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("tool0.exe.Krel")))) << "nothing more is tried";
}

TEST(RecoverReference, TheFoundPairsRecoverTheTreeAndTheBackupIsOnlyRead) {
  Tree tree;  // suffix ".x7.Krel", read off the names by the search
  const Backup backup(tree, true);
  const auto backup_before = snapshot(backup.folder);
  const CliRun run = run_cli({"recover", label(tree.start), "--reference", label(backup.folder), "--yes"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_THAT(lines, Contains("  Added chunks 0-5."));
  EXPECT_THAT(lines, Contains("Krel encrypted file with suffix: .x7.Krel"));
  EXPECT_EQ(lines.back(), "Summary: 6 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  for (const auto& [path, plain] : tree.originals) EXPECT_TRUE(same_bytes(krelgen::read_file(path), plain)) << label(path);
  EXPECT_EQ(snapshot(backup.folder), backup_before);
}

#ifndef _WIN32
TEST(KeystreamCommand, AReferenceSubfolderThatCannotBeListedIsPassedOverWithOneLine) {
  Tree tree(".Krel");
  const fs::path locked = tree.dir / "backup" / "Locked";
  tree.dir.write("backup/Locked/tool0.exe", tree.originals[0].second);
  tree.dir.write("backup/Locked/Deeper/tool2.exe", tree.originals[2].second);
  tree.dir.write("backup/Programs/tool1.exe", tree.originals[1].second);
  cli_testing::open_to_all(tree.dir.path());
  fs::permissions(locked, fs::perms::none);
  const CliRun built =
      cli_testing::run_cli_unprivileged({"keystream", label(tree.start), "--reference", label(tree.dir / "backup")});
  fs::permissions(locked, fs::perms::all);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Could not list reference folder"); }),
            1);
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("Could not list reference folder " + label(locked) + ": "),
                                    HasSubstr("-- passed over."))));
  EXPECT_THAT(lines, Contains("  Chunks 0-3: proved by a known pair (" +
                              label(tree.start / "Programs" / "tool1.exe.Krel") + ")"))
      << "the other folders still serve";
}
#endif

TEST(KeystreamCommand, AReferenceFolderMustNotOverlapTheStartFolder) {
  Tree tree(".Krel");
  for (const fs::path& folder : {tree.start / "Programs", tree.dir.path()}) {
    const CliRun run = run_cli({"keystream", label(tree.start), "--reference", label(folder)});
    EXPECT_EQ(run.status, 2) << label(folder);
    EXPECT_THAT(run.err, StartsWith("error: Invalid reference folder: A reference folder cannot hold the start folder"));
  }
  const CliRun missing = run_cli({"keystream", label(tree.start), "--reference", label(tree.dir / "nowhere")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, StartsWith("error: Invalid reference folder: Reference folder must be an existing directory"));
}

TEST(KeystreamCommand, APairThatProvesNothingLeavesInferenceAlone) {
  Tree tree;
  // The "cleartext" is another letter of the same size: its proof fails.
  const fs::path cleartext = tree.dir.write("backup/letter.txt", krelgen::text_bytes(12, 2000));
  const fs::path copy = tree.dir.write("elsewhere/letter.txt.x7.Krel", encrypted(krelgen::text_bytes(11, 2000)));
  const fs::path saved = tree.dir / "inferred.keystream";
  const CliRun built = run_cli(
      {"keystream", label(tree.start), "--pair", label(cleartext), label(copy), "--infer", "--save", label(saved)});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const std::vector<std::string> lines = lines_of(built.out);
  EXPECT_THAT(lines, Contains("The keystream source proved nothing: going on with inference alone."));
  EXPECT_THAT(lines, Contains("Krel encrypted file with suffix: .x7.Krel")) << "the suffix is read off the names";
  EXPECT_THAT(lines, Contains("  Chunks 0-3: inferred from the encrypted files"));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("proved by a known pair"))));
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(saved);
  ASSERT_EQ(loaded.origins().size(), 4u);
  EXPECT_EQ(loaded.origins()[0].source, BlockSource::inferred);

  // Without --infer the same pair stops the run, as it always did.
  const CliRun alone = run_cli({"keystream", label(tree.start), "--pair", label(cleartext), label(copy)});
  EXPECT_EQ(alone.status, 1);
  EXPECT_THAT(lines_of(alone.out), Contains("No keystream generated from the provided cleartext/encrypted pair. Aborting."));
}

TEST(KeystreamCommand, NothingToInferIsAFailure) {
  TempDir dir;
  dir.write("infected/a.mp4.Krel", encrypted(krelgen::random_bytes(1, 300000)));
  dir.write("infected/b.jpg.Krel", encrypted(krelgen::random_bytes(2, 100000)));
  const CliRun run = run_cli({"keystream", label(dir / "infected"), "--infer"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(lines_of(run.out), Contains("No keystream generated: nothing could be proved or inferred. Aborting."));
}

TEST(KeystreamCommand, RefusedCommandLines) {
  Tree tree;
  const fs::path saved = tree.dir / "k.keystream";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"keystream", label(tree.start)}, "error: give one of --pair"},
      {{"keystream", label(tree.start), "--infer", "--save", label(tree.dir / "missing" / "k")}, "error: cannot save"},
      {{"keystream", label(tree.dir / "nowhere"), "--infer"}, "error: Invalid path: "},
      {{"keystream", label(tree.start), "--infer", "--suffix", "  "}, "error: Invalid suffix: "},
      {{"recover", label(tree.start), "--yes"}, "error: give one of --pair"},
  };
  for (const Case& c : cases) {
    const CliRun run = run_cli(c.args);
    EXPECT_EQ(run.status, 2) << c.args.back();
    EXPECT_THAT(run.err, StartsWith(c.error)) << c.args.back();
  }
  EXPECT_FALSE(fs::exists(saved));
}

TEST(RecoverInfer, AloneFindsTheSuffixAndRecovers) {
  Tree tree;
  const CliRun run = run_cli({"recover", label(tree.start), "--infer", "--yes"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_THAT(lines, Contains("Krel encrypted file with suffix: .x7.Krel"));
  EXPECT_THAT(lines, Contains("Keystream found (len=4). Walking path..."));
  EXPECT_EQ(lines.back(), "Summary: 5 fully decrypted, 1 partially decrypted, 0 copied as already cleartext, 0 failed.");
  for (const auto& [path, plain] : tree.originals) {
    if (plain.size() <= 4 * CHUNK_SIZE) {
      EXPECT_TRUE(same_bytes(krelgen::read_file(path), plain)) << label(path);
    }
  }
}

TEST(RecoverInfer, AGivenSuffixIsTheOneUsed) {
  Tree tree;
  const CliRun run = run_cli({"recover", label(tree.start), "--infer", "--suffix", ".X7.krel", "--yes"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(lines_of(run.out), Contains("Krel encrypted file with suffix: .X7.krel"));
  EXPECT_TRUE(fs::exists(tree.start / "Documents" / "notes.txt"));
}

}  // namespace
