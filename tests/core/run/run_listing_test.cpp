// A run lists its start folder once: the reference search, the inference,
// the count and the walk share that listing, so what changes in the tree
// after it is what a walk sees of a tree changing under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "krel_model.hpp"
#include "run_listing.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::RunStage;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::TempDir;

const krelgen::KrelModel kModel(31);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

// A pair outside the start folder proving two chunks, its cleartext in a
// reference folder too, and two encrypted files below the start folder.
struct Tree {
  Tree() {
    const Bytes plain = krelgen::random_bytes(1, CHUNK_SIZE + 5000);
    cleartext = dir.write("backup/report.pdf", plain);
    encrypted_copy = dir.write("start/report.pdf.Krel", encrypted(plain));
    dir.write("start/docs/letter.doc.Krel", encrypted(krelgen::random_bytes(2, 30000)));
  }
  TempDir dir;
  fs::path cleartext, encrypted_copy;
};

struct RunCase {
  const char* name;
  bool references;
  bool infer;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunListing : public ::testing::TestWithParam<RunCase> {
 protected:
  dadadev::RecoveryPlan plan() const {
    dadadev::RecoveryRequest request;
    request.start = label(tree.dir / "start");
    request.sources = {dadadev::KnownPair{label(tree.cleartext), label(tree.encrypted_copy)}};
    if (GetParam().references) request.references = {label(tree.dir / "backup")};
    request.infer = GetParam().infer;
    const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
    if (check.refusal) ADD_FAILURE() << check.refusal->title << ": " << check.refusal->text;
    return check.plan.value_or(dadadev::RecoveryPlan{});
  }

  // Runs with `on_walk` called once, as the walk's step begins.
  dadadev::RecoveryOutcome run(const std::function<void()>& on_walk, dadadev::detail::RunListing& listing) {
    bool walking = false;
    const dadadev::RecoveryProgressCallback progress = [&](const dadadev::RecoveryProgress& state) {
      if (state.stage == RunStage::walking && !walking) {
        walking = true;
        totals = state.total;
        if (on_walk) on_walk();
      }
    };
    dadadev::RecoveryPlan checked = plan();
    checked.on_file = [this](const dadadev::FileRecord& record) { records.push_back(record); };
    return dadadev::detail::run_recovery(checked, log.callback(), progress, {}, listing);
  }

  std::vector<std::string> handled() const {
    std::vector<std::string> files;
    for (const dadadev::FileRecord& record : records) files.push_back(label(record.file));
    return files;
  }

  Tree tree;
  MessageLog log;
  std::vector<dadadev::FileRecord> records;
  dadadev::WalkTotals totals;
};

TEST_P(RunListing, ListsTheStartFolderOnceForEveryStep) {
  dadadev::detail::RunListing listing(tree.dir / "start");
  const dadadev::RecoveryOutcome outcome = run({}, listing);
  EXPECT_EQ(listing.listings(), 1u);
  EXPECT_EQ(outcome.summary.fully_decrypted, 2u);
  EXPECT_EQ(totals.files, 2u);
  EXPECT_EQ(totals.bytes, CHUNK_SIZE + 5000 + 30000);
}

TEST_P(RunListing, AFileAddedAfterTheListingIsNeitherCountedNorWalked) {
  dadadev::detail::RunListing listing(tree.dir / "start");
  const dadadev::RecoveryOutcome outcome = run(
      [this] {
        tree.dir.write("start/late.doc.Krel", encrypted(krelgen::random_bytes(3, 1000)));
        tree.dir.write("start/new/later.doc.Krel", encrypted(krelgen::random_bytes(4, 1000)));
      },
      listing);
  EXPECT_EQ(totals.files, 2u);
  EXPECT_EQ(outcome.summary.processed, 2u);
  EXPECT_EQ(handled(), (std::vector<std::string>{label(tree.dir / "start" / "report.pdf.Krel"),
                                                 label(tree.dir / "start" / "docs" / "letter.doc.Krel")}));
  EXPECT_FALSE(fs::exists(tree.dir / "start" / "late.doc"));
  EXPECT_FALSE(fs::exists(tree.dir / "start" / "new" / "later.doc"));
}

TEST_P(RunListing, AFileGoneSinceTheListingFailsAsOneThatVanishesMidWalk) {
  dadadev::detail::RunListing listing(tree.dir / "start");
  const fs::path letter = tree.dir / "start" / "docs" / "letter.doc.Krel";
  const dadadev::RecoveryOutcome outcome = run([&letter] { fs::remove(letter); }, listing);
  EXPECT_EQ(outcome.summary.fully_decrypted, 1u);
  EXPECT_EQ(outcome.summary.failed, 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].file, letter);
  EXPECT_EQ(records[1].outcome, dadadev::FileOutcome::failed);
  const std::string error = "  Error processing " + label(letter);
  EXPECT_TRUE(std::any_of(log.messages.begin(), log.messages.end(),
                          [&](const std::string& line) { return line.rfind(error, 0) == 0; }));
}

#ifndef _WIN32
TEST_P(RunListing, AFolderSwappedForALinkSinceTheListingIsNeverWalkedThrough) {
  dadadev::detail::RunListing listing(tree.dir / "start");
  tree.dir.write("elsewhere/letter.doc.Krel", encrypted(krelgen::random_bytes(5, 30000)));
  const fs::path docs = tree.dir / "start" / "docs";
  const dadadev::RecoveryOutcome outcome = run(
      [&] {
        fs::rename(docs, tree.dir / "start" / "moved");
        fs::create_directory_symlink(tree.dir / "elsewhere", docs);
      },
      listing);
  EXPECT_FALSE(fs::exists(tree.dir / "elsewhere" / "letter.doc"));
  EXPECT_FALSE(fs::exists(tree.dir / "start" / "moved" / "letter.doc"));
  EXPECT_EQ(outcome.summary.fully_decrypted, 1u);
  EXPECT_EQ(outcome.summary.failed, 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].folder);
  EXPECT_EQ(records[1].file, docs);
}
#endif

INSTANTIATE_TEST_SUITE_P(Sources, RunListing,
                         ::testing::Values(RunCase{"pair", false, false}, RunCase{"pair_references", true, false},
                                           RunCase{"pair_inference", false, true},
                                           RunCase{"pair_references_inference", true, true}),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
