// Where a walk writes (beside the encrypted files or below an output
// folder), what it passes over on a rerun, and what it tells of each file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::FileOutcome;
using dadadev::FileRecord;
using dadadev::SignatureVerdict;
using dadadev::WalkOptions;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

const krelgen::KrelModel kModel(4242);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

// Every regular file below `root` with its content, by '/'-separated path.
std::map<std::string, Bytes> files_below(const fs::path& root) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.symlink_status().type() == fs::file_type::regular)
      files[entry.path().lexically_relative(root).generic_string()] = krelgen::read_file(entry.path());
  return files;
}

struct Walk {
  MessageLog log;
  std::vector<FileRecord> records;
  dadadev::WalkSummary summary;
};

Walk walk(const fs::path& start, std::size_t blocks, WalkOptions options) {
  Walk done;
  options.suffix = ".Krel";
  options.on_file = [&done](const FileRecord& record) { done.records.push_back(record); };
  done.summary = dadadev::walk_and_decrypt(start, kModel.keystream(blocks), done.log.callback(), options);
  return done;
}

// An encrypted document two folders down, a text file that is not encrypted
// (an output and a copy) and a file longer than one chunk (a partial output).
struct Infected {
  TempDir dir;
  fs::path start = dir / "infected";
  fs::path out = dir / "out";
  Bytes report = krelgen::random_bytes(1, 5000);
  Bytes notes = krelgen::text_bytes(2, 3000);
  Bytes video = krelgen::random_bytes(3, CHUNK_SIZE + 100);

  Infected() {
    dir.write("infected/Docs/2024/report.docx.Krel", encrypted(report));
    dir.write("infected/notes.txt.Krel", notes);
    dir.write("infected/video.mp4.Krel", encrypted(video));
    fs::create_directories(out);
  }
};

TEST(WalkOutputFolder, MirrorsTheTreeBelowItAndOnlyReadsTheStart) {
  const Infected scene;
  const auto before = files_below(scene.start);
  WalkOptions options;
  options.output_folder = scene.out;
  const Walk done = walk(scene.start, 1, options);

  EXPECT_EQ(files_below(scene.start), before) << "nothing is written below the start folder";
  const auto written = files_below(scene.out);
  std::vector<std::string> names;
  for (const auto& [name, content] : written) names.push_back(name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("Docs/2024/report.docx", "notes.txt",
                                                     "notes.already_cleartext.txt", "video.mp4.partial-decrypted"));
  EXPECT_TRUE(same_bytes(written.at("Docs/2024/report.docx"), scene.report));
  EXPECT_TRUE(same_bytes(written.at("notes.already_cleartext.txt"), scene.notes));
  EXPECT_THAT(done.log.messages,
              Contains("  Decrypted " + label(scene.out / "Docs" / "2024" / "report.docx") + " successfully."));
  EXPECT_EQ(done.summary.fully_decrypted, 2U);
  EXPECT_EQ(done.summary.partially_decrypted, 1U);
  EXPECT_EQ(done.summary.copied_as_cleartext, 1U);
}

TEST(WalkOutputFolder, ALinkOnTheWayOrAtAnOutputNameIsNeverWrittenThrough) {
  const Infected scene;
  const fs::path elsewhere = scene.dir / "elsewhere";
  const fs::path victim = scene.dir.write("elsewhere/notes.txt", testing_support::bytes_of("keep me"));
  std::error_code error;
  fs::create_directory_symlink(elsewhere, scene.out / "Docs", error);
  if (!error) fs::create_symlink(victim, scene.out / "notes.txt", error);
  if (error) GTEST_SKIP() << "symbolic links cannot be created here: " << error.message();

  WalkOptions options;
  options.output_folder = scene.out;
  const Walk done = walk(scene.start, 2, options);

  EXPECT_THAT(done.log.messages,
              Contains(::testing::StartsWith("  Error processing " +
                                             label(scene.start / "Docs" / "2024" / "report.docx.Krel") + ": " +
                                             label(scene.out / "Docs") + " is a link or a file, not a folder")));
  // notes.txt.Krel does not look encrypted: the link at its output name is kept.
  EXPECT_EQ(done.summary.failed, 2U);
  EXPECT_FALSE(fs::exists(elsewhere / "2024"));
  EXPECT_TRUE(same_bytes(krelgen::read_file(victim), testing_support::bytes_of("keep me")));
  EXPECT_EQ(fs::symlink_status(scene.out / "notes.txt").type(), fs::file_type::symlink)
      << "the link at the output name is kept";
  EXPECT_TRUE(same_bytes(krelgen::read_file(scene.out / "video.mp4"), scene.video)) << "the other files go on";
}

// A rerun with skip_existing: what stands at the complete output name decides.
struct SkipCase {
  const char* name;
  bool complete_of_its_size;   // a complete output of the encrypted file's size stands there
  bool complete_of_other_size;  // a complete output of another size
  bool partial;                 // a .partial-decrypted output (an earlier, shorter keystream)
  bool skipped;
};

class WalkSkipExisting : public ::testing::TestWithParam<SkipCase> {};

TEST_P(WalkSkipExisting, PassesOverOnlyACompleteOutputOfTheFilesSize) {
  const SkipCase& c = GetParam();
  TempDir dir;
  const Bytes plain = krelgen::random_bytes(7, 3000);
  const fs::path file = dir.write("data.bin.Krel", encrypted(plain));
  // Marked content: a skipped output is left exactly as it was.
  const Bytes marker(plain.size(), 0x5A);
  if (c.complete_of_its_size) dir.write("data.bin", marker);
  if (c.complete_of_other_size) dir.write("data.bin", Bytes(plain.size() - 1, 0x5A));
  if (c.partial) dir.write("data.bin.partial-decrypted", marker);

  WalkOptions options;
  options.skip_existing = true;
  const Walk done = walk(dir.path(), 1, options);

  ASSERT_EQ(done.records.size(), 1U);
  if (c.skipped) {
    EXPECT_EQ(done.log.messages, (std::vector<std::string>{"Found encrypted file: " + label(file),
                                                           "  Skipped: " + label(dir / "data.bin") + " already exists."}));
    EXPECT_EQ(done.records[0].outcome, FileOutcome::skipped);
    EXPECT_EQ(done.summary.skipped, 1U);
    EXPECT_EQ(done.summary.processed, 0U);
    EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "data.bin"), marker));
  } else {
    EXPECT_EQ(done.records[0].outcome, FileOutcome::decrypted);
    EXPECT_EQ(done.summary.skipped, 0U);
    EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "data.bin"), plain));
  }
}

INSTANTIATE_TEST_SUITE_P(Rerun, WalkSkipExisting,
                         ::testing::Values(SkipCase{"CompleteOutput", true, false, false, true},
                                           SkipCase{"CompleteOutputOfAnotherSize", false, true, false, false},
                                           SkipCase{"OnlyAPartialOutput", false, false, true, false},
                                           SkipCase{"NoOutput", false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WalkFileRecords, TellEachFilesOutcomeCoverageAndWhetherItsHeadFitsItsType) {
  TempDir dir;
  const Bytes png = testing_support::png_file(6000);
  dir.write("a/photo.png.Krel", encrypted(png));
  dir.write("a/fake.png.Krel", encrypted(krelgen::random_bytes(8, 2000)));
  dir.write("b/long.txt.Krel", encrypted(krelgen::text_bytes(9, 2 * CHUNK_SIZE + 300)));
  dir.write("c/.Krel", krelgen::random_bytes(10, 100));

  WalkOptions options;
  // Chunk 0 proved, chunk 1 inferred, chunk 2 absent.
  options.origins = {{dadadev::BlockSource::pair, "pair"}, {dadadev::BlockSource::inferred, "zeros"}};
  const Walk done = walk(dir.path(), 2, options);
  std::map<std::string, FileRecord> by_name;
  for (const FileRecord& record : done.records) by_name[record.file.lexically_relative(dir.path()).generic_string()] = record;
  ASSERT_EQ(by_name.size(), 4U);

  const FileRecord& photo = by_name.at("a/photo.png.Krel");
  EXPECT_EQ(photo.outcome, FileOutcome::decrypted);
  EXPECT_EQ(photo.output, dir / "a" / "photo.png");
  EXPECT_TRUE(photo.copy.empty());
  EXPECT_EQ(photo.size, png.size());
  EXPECT_EQ(photo.covered_bytes, png.size());
  EXPECT_EQ(photo.inferred_bytes, 0U);
  EXPECT_EQ(photo.signature, SignatureVerdict::match);
  EXPECT_TRUE(photo.error.empty());

  EXPECT_EQ(by_name.at("a/fake.png.Krel").signature, SignatureVerdict::mismatch);
  EXPECT_THAT(done.log.messages, Contains(testing_support::not_its_type(".png")));

  const FileRecord& text = by_name.at("b/long.txt.Krel");
  EXPECT_EQ(text.outcome, FileOutcome::partial);
  EXPECT_EQ(text.output, dir / "b" / "long.txt.partial-decrypted");
  EXPECT_EQ(text.size, 2 * CHUNK_SIZE + 300);
  EXPECT_EQ(text.covered_bytes, 2 * CHUNK_SIZE);
  EXPECT_EQ(text.inferred_bytes, CHUNK_SIZE);
  EXPECT_EQ(text.signature, SignatureVerdict::unknown) << "no signature for text";

  const FileRecord& failed = by_name.at("c/.Krel");
  EXPECT_EQ(failed.outcome, FileOutcome::failed);
  EXPECT_TRUE(failed.output.empty());
  EXPECT_THAT(failed.error, HasSubstr("nothing but the encryption suffix"));
}

}  // namespace

// An extension that many formats share says nothing of a head that matches
// none of the table's: tzdb.dat, a TypeScript .ts, an SSH key's .pub are
// correctly decrypted and no false alarm is raised; an extension of one
// format is still judged.
struct VerdictCase {
  const char* extension;
  SignatureVerdict verdict;
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.extension; }

class WalkSharedExtension : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(WalkSharedExtension, GivesUnknownForAHeadOfNoTableFormat) {
  const VerdictCase& c = GetParam();
  TempDir dir;
  const std::string name = std::string("file") + c.extension;
  // Bytes no row of the table takes: a time zone file's, text, or anything.
  using namespace std::string_view_literals;
  const Bytes plain = testing_support::bytes_of("TZif2\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0 export const x = 1;\n"sv);
  dir.write(name + ".Krel", encrypted(plain));
  const Walk done = walk(dir.path(), 1, {});
  ASSERT_EQ(done.records.size(), 1U);
  EXPECT_EQ(done.records[0].outcome, FileOutcome::decrypted);
  EXPECT_EQ(done.records[0].signature, c.verdict);
  const bool noted = std::any_of(done.log.messages.begin(), done.log.messages.end(),
                                 [](const std::string& line) { return line.starts_with("  Note: "); });
  EXPECT_EQ(noted, c.verdict == SignatureVerdict::mismatch);
  EXPECT_TRUE(same_bytes(krelgen::read_file(dir / name), plain));
}

INSTANTIATE_TEST_SUITE_P(Extensions, WalkSharedExtension,
                         ::testing::Values(VerdictCase{".dat", SignatureVerdict::unknown},
                                           VerdictCase{".DAT", SignatureVerdict::unknown},
                                           VerdictCase{".db", SignatureVerdict::unknown},
                                           VerdictCase{".ts", SignatureVerdict::unknown},
                                           VerdictCase{".o", SignatureVerdict::unknown},
                                           VerdictCase{".com", SignatureVerdict::unknown},
                                           VerdictCase{".node", SignatureVerdict::unknown},
                                           VerdictCase{".pub", SignatureVerdict::unknown},
                                           VerdictCase{".sqlite", SignatureVerdict::mismatch},
                                           VerdictCase{".evtx", SignatureVerdict::mismatch},
                                           VerdictCase{".exe", SignatureVerdict::mismatch}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.extension).substr(1);
                           return name + (name == "DAT" ? "Upper" : "");
                         });
