// The ledger of decisions: the evidence of a chunk and of a run of chunks in
// words, the log's lines grouping runs and reasons, and the blocks it gives.

#include "decision_ledger.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::InferenceResult;
using dadadev::detail::Candidate;
using dadadev::detail::ChunkRecord;
using dadadev::detail::DecisionLedger;
using dadadev::detail::evidence_text;

struct Counts {
  std::uint64_t files = 0, signatures = 0, zero_files = 0, twins = 0, zero_windows = 0, window_files = 0, checks = 0,
                pages = 0;
};

ChunkRecord accepted(std::size_t chunk, const Counts& n) {
  ChunkRecord record;
  record.chunk = chunk;
  record.accepted = true;
  record.candidate.cycle.fill(static_cast<std::uint8_t>(chunk + 1));
  record.candidate.files = n.files;
  record.candidate.signatures = n.signatures;
  record.candidate.zero_files = n.zero_files;
  record.candidate.twins = n.twins;
  record.candidate.zero_windows = n.zero_windows;
  record.candidate.window_files = n.window_files;
  record.checks_passed = n.checks;
  record.pages_checked = n.pages;
  return record;
}

ChunkRecord left_out(std::size_t chunk, std::string reason) {
  ChunkRecord record;
  record.chunk = chunk;
  record.reason = std::move(reason);
  return record;
}

struct Wording {
  std::string_view name;
  std::vector<Counts> run;
  std::string_view text;
};
void PrintTo(const Wording& c, std::ostream* os) { *os << c.name; }

class EvidenceWording : public ::testing::TestWithParam<Wording> {};

TEST_P(EvidenceWording, SaysWhatBacksTheChunks) {
  std::vector<ChunkRecord> run;
  for (const Counts& counts : GetParam().run) run.push_back(accepted(run.size() + 1, counts));
  EXPECT_EQ(evidence_text(run), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvidenceWording,
    ::testing::Values(
        Wording{"one_file", {{.files = 1}}, "1 file"},
        Wording{"signatures_and_checksums",
                {{.files = 14, .signatures = 1, .checks = 3}},
                "14 files, 1 file signature agrees, 3 checksums verified"},
        Wording{"zero_modes_plural",
                {{.files = 5, .zero_files = 4, .twins = 1, .zero_windows = 7, .window_files = 2, .pages = 1}},
                "5 files, zero the most common byte at every position in 4 independent programs, libraries or "
                "databases (1 copy or near-twin of them counted once), 7 zero windows in 2 files, 1 database or "
                "document page read right"},
        Wording{"zero_modes_singular",
                {{.files = 2, .signatures = 2, .zero_files = 1, .twins = 2, .zero_windows = 1, .window_files = 1,
                  .checks = 1, .pages = 9}},
                "2 files, 2 file signatures agree, zero the most common byte at every position in 1 independent "
                "program, library or database (2 copies or near-twins of them counted once), 1 zero window in 1 "
                "file, 1 checksum verified, 9 database and document pages read right"},
        Wording{"run_summed_up",
                {{.files = 12, .signatures = 1, .zero_files = 3, .zero_windows = 4, .checks = 1, .pages = 2},
                 {.files = 14, .signatures = 1, .zero_files = 5, .twins = 2, .zero_windows = 6, .checks = 3,
                  .pages = 1}},
                "12 to 14 files each; zero the most common byte at every position of 2 chunks in 3 to 5 independent "
                "files (copies and near-twins counted once), 10 repeated zero windows in all, 2 file signatures in "
                "all, 4 checksums verified, 3 database and document pages read right"},
        Wording{"run_of_windows_alone",
                {{.files = 3, .zero_windows = 2}, {.files = 3, .zero_windows = 5}, {.files = 3}},
                "3 files each, 7 repeated zero windows in all"},
        Wording{"run_one_chunk_by_modes",
                {{.files = 1, .zero_files = 2}, {.files = 1}},
                "1 file each; zero the most common byte at every position of 1 chunk in 2 independent files"}),
    [](const ::testing::TestParamInfo<Wording>& info) { return std::string(info.param.name); });

TEST(DecisionLedger, OneLinePerRunOfInferredChunksAndPerReason) {
  DecisionLedger ledger;
  ledger.add(accepted(0, {.files = 20}));
  ledger.add(accepted(1, {.files = 3}));
  ledger.add(accepted(2, {.files = 4}));
  ledger.add(left_out(3, "too few"));
  ledger.add(left_out(4, "a checksum failed with it"));
  ledger.add(left_out(5, "too few"));
  ledger.add(left_out(6, "too few"));
  ledger.add(accepted(7, {.files = 2}));
  ledger.add(accepted(9, {.files = 2}));
  const std::vector<std::string> expected = {
      "Inferred chunk 0: 20 files.",  // never joined with the chunks after it
      "Inferred chunks 1-2: 3 to 4 files each.",
      "Inferred chunk 7: 2 files.",
      "Inferred chunk 9: 2 files.",
      "Not inferred, chunks 3, 5-6: too few.",
      "Not inferred, chunk 4: a checksum failed with it.",
  };
  EXPECT_EQ(ledger.lines(), expected);
}

TEST(DecisionLedger, ADecisionTakenBackLeavesNoTrace) {
  DecisionLedger ledger;
  ledger.add(accepted(1, {.files = 3}));
  ledger.add(left_out(2, "the files disagree on the most common bytes"));
  ledger.withdraw_last();
  ledger.add(accepted(2, {.files = 3}));
  ledger.last().pages_checked = 2;
  EXPECT_EQ(ledger.lines(), std::vector<std::string>{"Inferred chunks 1-2: 3 files each, 2 database and document pages read right."});
}

TEST(DecisionLedger, GivesTheAcceptedCyclesWithTheirEvidence) {
  DecisionLedger ledger;
  ledger.add(accepted(0, {.files = 9, .signatures = 2}));
  ledger.add(left_out(1, "too few"));
  ledger.add(accepted(2, {.files = 3, .checks = 1}));
  ledger.add(left_out(3, "too few"));
  InferenceResult result;
  ledger.fill(result);
  ASSERT_EQ(result.keystream.size(), 3U) << "up to the last chunk accepted";
  ASSERT_EQ(result.origins.size(), 3U);
  EXPECT_EQ(result.keystream[0], Bytes(dadadev::KEYSTREAM_PERIOD, 1));
  EXPECT_TRUE(result.keystream[1].empty());
  EXPECT_EQ(result.keystream[2], Bytes(dadadev::KEYSTREAM_PERIOD, 3));
  EXPECT_EQ(result.origins[0].source, BlockSource::inferred);
  EXPECT_EQ(result.origins[0].evidence, "9 files, 2 file signatures agree");
  EXPECT_EQ(result.origins[1].source, BlockSource::none);
  EXPECT_EQ(result.origins[2].evidence, "3 files, 1 checksum verified");
}

}  // namespace
