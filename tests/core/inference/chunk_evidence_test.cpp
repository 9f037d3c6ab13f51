#include "chunk_evidence.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "file_signatures.hpp"
#include "krel_model.hpp"
#include "plaintext_kinds.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::Candidate;
using dadadev::detail::CheckTally;
using dadadev::detail::ChunkEvidence;
using dadadev::detail::ChunkSlice;
using dadadev::detail::FileKind;
using dadadev::detail::Rejection;

constexpr std::uint64_t kSeed = 99;

// A program's bytes padded with `fill` between its sections.
Bytes padded(std::uint64_t seed, std::size_t size, std::uint8_t fill, std::size_t padding_windows) {
  plaintext::ProgramShape shape;
  shape.fill = fill;
  shape.min_padding = shape.max_padding = padding_windows * KEYSTREAM_PERIOD + 300;
  return plaintext::program(seed, size, shape);
}

// The bytes of chunk `chunk` of a file, encrypted with the model.
Bytes encrypted_chunk(const Bytes& plain, std::size_t chunk) {
  Bytes data = plain;
  krelgen::KrelModel(kSeed).apply(data, std::uint64_t{chunk} * CHUNK_SIZE);
  return data;
}

void add(ChunkEvidence& evidence, const Bytes& encrypted, FileKind kind,
         std::span<const dadadev::detail::FixedByte> fixed = {}) {
  const ChunkSlice slice{encrypted, 0};
  evidence.add_file({&slice, 1}, kind, fixed);
}

krelgen::Cycle model_cycle(std::size_t chunk) { return krelgen::KrelModel(kSeed).cycle(chunk); }

TEST(ChunkEvidence, ZeroRunsOfSeveralProgramsGiveTheCycle) {
  ChunkEvidence evidence(3);
  for (std::uint64_t seed = 1; seed <= 3; ++seed)
    add(evidence, encrypted_chunk(padded(seed, 300000, 0x00, 4), 3), FileKind::zero_padded);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  ASSERT_TRUE(candidate) << rejected.reason;
  EXPECT_EQ(candidate->cycle, model_cycle(3));
  EXPECT_EQ(candidate->window_files, 3u);
  EXPECT_EQ(candidate->zero_files, 3u);
  EXPECT_TRUE(ChunkEvidence::judge(*candidate, {}).cycle);
}

struct Refused {
  const char* what;
  std::vector<std::pair<std::uint8_t, FileKind>> files;  // padding byte and kind of each file
  const char* reason;
};

class ChunkEvidenceRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ChunkEvidenceRefuses, ThinOrContradictoryEvidence) {
  ChunkEvidence evidence(2);
  std::uint64_t seed = 10;
  for (const auto& [fill, kind] : GetParam().files)
    add(evidence, encrypted_chunk(padded(seed++, 300000, fill, 2), 2), kind);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  EXPECT_FALSE(candidate) << GetParam().what;
  EXPECT_EQ(rejected.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkEvidenceRefuses,
    ::testing::Values(
        Refused{"only files of other kinds", {{0, FileKind::other}, {0, FileKind::other}},
                "no program, library, database or disk image reaches it"},
        Refused{"one program alone, however clear", {{0, FileKind::zero_padded}, {0, FileKind::other}},
                "fewer than two distinct programs, libraries or databases reach it"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return "case" + std::to_string(info.index); });

TEST(ChunkEvidence, AsManyFilesPaddedWith0xFFNeverGiveAWrongCycle) {
  // Zero still wins through the code's own zeros, or nothing is proposed;
  // the padding of 0xFF is never read as zeros.
  ChunkEvidence evidence(2);
  std::uint64_t seed = 30;
  for (const std::uint8_t fill : {0x00, 0xFF, 0x00, 0xFF})
    add(evidence, encrypted_chunk(padded(seed++, 300000, fill, 2), 2), FileKind::zero_padded);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (candidate) {
    EXPECT_EQ(candidate->cycle, model_cycle(2));
  }
}

TEST(ChunkEvidence, PaddingOfAnotherByteDoesNotOutvoteTheContent) {
  // Two programs whose padding is 0xFF, in long runs: their content's zeros
  // give the cycle; the padding's repeated windows are not read as zeros.
  ChunkEvidence evidence(1);
  add(evidence, encrypted_chunk(padded(41, 400000, 0xFF, 12), 1), FileKind::zero_padded);
  add(evidence, encrypted_chunk(padded(42, 400000, 0xFF, 12), 1), FileKind::zero_padded);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (candidate) {
    EXPECT_EQ(candidate->cycle, model_cycle(1));
  }
}

TEST(ChunkEvidence, CopiesOfOneFileCountOnce) {
  ChunkEvidence evidence(2);
  const Bytes program = encrypted_chunk(padded(5, 300000, 0x00, 3), 2);
  add(evidence, program, FileKind::zero_padded);
  add(evidence, program, FileKind::zero_padded);
  Rejection rejected;
  EXPECT_FALSE(evidence.propose(rejected));
  EXPECT_EQ(rejected.reason, "fewer than two distinct programs, libraries or databases reach it");
  EXPECT_FALSE(rejected.chance) << "more bytes of one file never make a second";
}

// Near-twins (a few bytes changed, or the same content shifted by some
// bytes) count once; distinct programs, however alike their shape, do not.
struct TwinCase {
  const char* name;
  std::function<Bytes(const Bytes&)> second;  // the second file from the first's plaintext
  std::uint64_t twins;
};
void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class ChunkEvidenceTwins : public ::testing::TestWithParam<TwinCase> {};

TEST_P(ChunkEvidenceTwins, CountOnce) {
  const Bytes first = padded(7, 300000, 0x00, 3);
  ChunkEvidence evidence(2);
  add(evidence, encrypted_chunk(first, 2), FileKind::zero_padded);
  add(evidence, encrypted_chunk(GetParam().second(first), 2), FileKind::zero_padded);
  EXPECT_EQ(evidence.twins(), GetParam().twins);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (GetParam().twins > 0) {
    EXPECT_FALSE(candidate);
    EXPECT_EQ(rejected.reason, "fewer than two distinct programs, libraries or databases reach it");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ChunkEvidenceTwins,
    ::testing::Values(TwinCase{"Copy", [](const Bytes& p) { return p; }, 1},
                      TwinCase{"AByteChangedEvery4K",
                               [](const Bytes& p) {
                                 Bytes q = p;
                                 for (std::size_t at = 2000; at < q.size(); at += 4096) q[at] ^= 0x21;
                                 return q;
                               },
                               1},
                      TwinCase{"Shifted100Bytes",
                               [](const Bytes& p) {
                                 Bytes q(100, 0x90);
                                 q.insert(q.end(), p.begin(), p.end() - 100);
                                 return q;
                               },
                               1},
                      TwinCase{"AnotherProgram", [](const Bytes&) { return padded(8, 300000, 0x00, 3); }, 0},
                      TwinCase{"AnotherProgramMostly0xFF",
                               [](const Bytes&) {
                                 Bytes q = padded(9, 300000, 0x00, 3);
                                 for (std::size_t at = 0; at < q.size(); at += 3) q[at] = 0xFF;
                                 return q;
                               },
                               0}),
    [](const ::testing::TestParamInfo<TwinCase>& info) { return std::string(info.param.name); });

// Content that is 0xFF at 60% of places, scattered (no window repeats).
Bytes mostly_ff(std::uint64_t seed, std::size_t size) {
  Bytes plain = padded(seed, size, 0x00, 3);
  std::uint64_t z = seed;
  for (std::uint8_t& b : plain) {
    z = z * 6364136223846793005ull + 1442695040888963407ull;
    if ((z >> 33) % 10 < 6) b = 0xFF;
  }
  return plain;
}

TEST(ChunkEvidence, SignaturesSpeakAgainstACycleOffByTheFilesFill) {
  // The first chunk of two programs mostly 0xFF: their most common byte
  // names the cycle XOR 0xFF; their leading "MZ" does not.
  ChunkEvidence evidence(0);
  const std::vector<dadadev::detail::FixedByte> mz = dadadev::detail::fixed_leading_bytes(".exe");
  ASSERT_FALSE(mz.empty());
  for (std::uint64_t seed = 50; seed < 52; ++seed) {
    Bytes plain = mostly_ff(seed, 300000);
    for (const auto& fixed : mz) plain[fixed.offset] = fixed.value;
    add(evidence, encrypted_chunk(plain, 0), FileKind::zero_padded, mz);
  }
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (candidate) {
    EXPECT_EQ(candidate->cycle, model_cycle(0));
  }
}

TEST(ChunkEvidence, FilesMostly0xFFNeverNameACycleOffByIt) {
  // Four programs mostly 0xFF and one that is not, both halves of the
  // files alike: nothing is proposed, or the cycle is the infection's.
  ChunkEvidence evidence(2);
  add(evidence, encrypted_chunk(mostly_ff(60, 300000), 2), FileKind::zero_padded);
  add(evidence, encrypted_chunk(mostly_ff(61, 300000), 2), FileKind::zero_padded);
  add(evidence, encrypted_chunk(padded(62, 300000, 0x00, 3), 2), FileKind::zero_padded);
  add(evidence, encrypted_chunk(mostly_ff(63, 300000), 2), FileKind::zero_padded);
  add(evidence, encrypted_chunk(mostly_ff(64, 300000), 2), FileKind::zero_padded);
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (candidate) {
    EXPECT_EQ(candidate->cycle, model_cycle(2));
  }
}

TEST(ChunkEvidence, ATableOfRecordsInEveryBuildNamesNoWrongCycle) {
  // Builds of one source hold the same table of 8-byte records at places
  // the cycle's period divides: its bytes lead zero at four positions of
  // every eight, in every file alike.
  ChunkEvidence evidence(3);
  for (std::uint64_t seed = 70; seed < 74; ++seed) {
    Bytes plain = padded(seed, 300000, 0x00, 3);
    for (std::size_t at = 40000; at < 125000; at += 8) {
      const std::uint8_t record[4] = {0xE4, 0x26, 0xE4, 0x01};
      std::memcpy(plain.data() + at, record, 4);
    }
    add(evidence, encrypted_chunk(plain, 3), FileKind::zero_padded);
  }
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (candidate) {
    EXPECT_EQ(candidate->cycle, model_cycle(3));
  }
}

// Large programs hold arrays of 8-byte pointers into themselves: past 16 MiB
// every such pointer has 0x01 in its fourth byte and zeros above, in every
// build alike. `share` of the chunk's first 280,000 bytes is such an array.
struct PointerTableCase {
  const char* name;
  double share;
  std::string_view refused;  // empty: the exact cycle; else no cycle, for this reason
};
void PrintTo(const PointerTableCase& c, std::ostream* os) { *os << c.name; }

class ChunkEvidencePointerTables : public testing::TestWithParam<PointerTableCase> {};

TEST_P(ChunkEvidencePointerTables, NeverNameAWrongCycle) {
  ChunkEvidence evidence(33);
  for (std::uint64_t seed = 80; seed < 84; ++seed) {
    Bytes plain = padded(seed, 300000, 0x00, 3);
    const auto end = static_cast<std::size_t>(GetParam().share * 280000) / 8 * 8;
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
    for (std::size_t at = 0; at < end; at += 8) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const std::uint8_t pointer[8] = {static_cast<std::uint8_t>(state >> 40), static_cast<std::uint8_t>(state >> 48),
                                       static_cast<std::uint8_t>(state >> 56), 0x01, 0, 0, 0, 0};
      std::memcpy(plain.data() + at, pointer, 8);
    }
    add(evidence, encrypted_chunk(plain, 33), FileKind::zero_padded);
  }
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  if (GetParam().refused.empty()) {
    ASSERT_TRUE(candidate) << rejected.reason;
    EXPECT_EQ(candidate->cycle, model_cycle(33));
  } else {
    EXPECT_FALSE(candidate);
    EXPECT_EQ(rejected.reason, GetParam().refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, ChunkEvidencePointerTables,
                         testing::Values(PointerTableCase{"a_tenth", 0.10, {}},
                                         PointerTableCase{"a_quarter", 0.25, dadadev::detail::kNeighboursDisagree},
                                         PointerTableCase{"half", 0.50, dadadev::detail::kNeighboursDisagree},
                                         PointerTableCase{"two_thirds", 0.66, dadadev::detail::kNeighboursDisagree},
                                         PointerTableCase{"nearly_all", 0.90, dadadev::detail::kNeighboursDisagree}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkEvidence, ZeroMustStandOutAtEveryPosition) {
  // Two programs say zero, but a third "database" holding text outweighs
  // them with its spaces: no cycle, rather than the spaces read as zeros.
  ChunkEvidence evidence(1);
  add(evidence, encrypted_chunk(padded(1, 200000, 0x00, 3), 1), FileKind::zero_padded);
  add(evidence, encrypted_chunk(padded(2, 200000, 0x00, 3), 1), FileKind::zero_padded);
  add(evidence, encrypted_chunk(krelgen::text_bytes(3, 600000), 1), FileKind::zero_padded);
  Rejection rejected;
  EXPECT_FALSE(evidence.propose(rejected));
  EXPECT_FALSE(rejected.reason.empty());
}

TEST(ChunkEvidence, SignaturesAnchorTheFirstChunksStatistics) {
  ChunkEvidence evidence(0);
  const std::vector<dadadev::detail::FixedByte> png = dadadev::detail::fixed_leading_bytes(".png");
  ASSERT_EQ(png.size(), 8u);
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Bytes text = krelgen::text_bytes(seed, 3000 + seed * 97);
    add(evidence, encrypted_chunk(text, 0), FileKind::other);
    Bytes picture = krelgen::random_bytes(seed + 1000, 2000);
    std::memcpy(picture.data(), "\x89PNG\r\n\x1A\n", 8);
    add(evidence, encrypted_chunk(picture, 0), FileKind::other, png);
  }
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  ASSERT_TRUE(candidate) << rejected.reason;
  EXPECT_TRUE(candidate->doubtful.none());
  EXPECT_EQ(candidate->cycle, model_cycle(0));
  EXPECT_EQ(candidate->signatures, 40u);
}

TEST(ChunkEvidence, WithoutSignaturesTheFirstChunkIsNotGuessed) {
  ChunkEvidence evidence(0);
  for (std::uint64_t seed = 1; seed <= 40; ++seed)
    add(evidence, encrypted_chunk(krelgen::text_bytes(seed, 5000), 0), FileKind::other);
  Rejection rejected;
  EXPECT_FALSE(evidence.propose(rejected));
  EXPECT_EQ(rejected.reason, "too few files with a known signature");
}

TEST(ChunkEvidence, JudgeRejectsOnAFailedChecksum) {
  Candidate candidate;
  CheckTally checks;
  checks.passed = 5;
  checks.failed = 1;
  checks.proved.set();
  checks.contested.set(7);
  EXPECT_FALSE(ChunkEvidence::judge(candidate, checks).cycle);
  // Outnumbered twenty to one by passes that prove every position it
  // touches, a failure is the file's own damage.
  checks.passed = 20;
  EXPECT_TRUE(ChunkEvidence::judge(candidate, checks).cycle);
  checks.proved.reset(7);
  EXPECT_FALSE(ChunkEvidence::judge(candidate, checks).cycle);
}

TEST(ChunkEvidence, JudgeNeedsDoubtfulPositionsProved) {
  Candidate candidate;
  candidate.doubtful.set(100);
  candidate.doubtful.set(101);
  CheckTally checks;
  checks.passed = 1;
  checks.proved.set(100);
  const auto verdict = ChunkEvidence::judge(candidate, checks);
  EXPECT_FALSE(verdict.cycle);
  EXPECT_EQ(verdict.reason, "1 positions of the cycle stay doubtful");
  checks.proved.set(101);
  EXPECT_TRUE(ChunkEvidence::judge(candidate, checks).cycle);
}

}  // namespace

namespace {

// A file's first `windows` windows as one slice, the rest as another.
std::pair<ChunkSlice, ChunkSlice> split(const Bytes& encrypted, std::size_t windows) {
  const std::size_t cut = windows * KEYSTREAM_PERIOD;
  return {ChunkSlice{dadadev::ByteView(encrypted).first(cut), 0},
          ChunkSlice{dadadev::ByteView(encrypted).subspan(cut), cut}};
}

}  // namespace

TEST(ChunkEvidence, ResetStartsOverForAnotherChunk) {
  ChunkEvidence evidence(3);
  for (std::uint64_t seed = 1; seed <= 3; ++seed)
    add(evidence, encrypted_chunk(padded(seed, 300000, 0x00, 4), 3), FileKind::zero_padded);
  Rejection rejected;
  ASSERT_TRUE(evidence.propose(rejected)) << rejected.reason;

  evidence.reset(4);
  EXPECT_EQ(evidence.chunk(), 4u);
  EXPECT_FALSE(evidence.propose(rejected)) << "nothing of chunk 3 is left";
  EXPECT_EQ(rejected.reason, "no file reaches it");
  for (std::uint64_t seed = 4; seed <= 6; ++seed)
    add(evidence, encrypted_chunk(padded(seed, 300000, 0x00, 4), 4), FileKind::zero_padded);
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  ASSERT_TRUE(candidate) << rejected.reason;
  EXPECT_EQ(candidate->cycle, model_cycle(4));
  EXPECT_EQ(candidate->files, 3u);
}

TEST(ChunkEvidence, MoreBytesOfTheSameFilesSettleWhatASampleLeftOpen) {
  ChunkEvidence evidence(5);
  std::vector<std::pair<Bytes, std::uint64_t>> files;  // and their ranks
  for (std::uint64_t seed = 7; seed <= 8; ++seed) {
    Bytes encrypted = encrypted_chunk(padded(seed, 400000, 0x00, 2), 5);
    const ChunkSlice head = split(encrypted, 4).first;
    files.emplace_back(std::move(encrypted), evidence.add_file({&head, 1}, FileKind::zero_padded));
  }
  Rejection rejected;
  EXPECT_FALSE(evidence.propose(rejected)) << "four windows of each file prove nothing";
  EXPECT_EQ(rejected.reason, dadadev::detail::kZeroLeadTooSmall);
  EXPECT_TRUE(rejected.chance) << "more of the same files' bytes may settle it";

  for (const auto& [encrypted, rank] : files) {
    const ChunkSlice rest = split(encrypted, 4).second;
    evidence.add_more({&rest, 1}, rank);
  }
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  ASSERT_TRUE(candidate) << rejected.reason;
  EXPECT_EQ(candidate->cycle, model_cycle(5));
  EXPECT_EQ(candidate->files, 2u) << "more bytes of a file are not another file";
}
