// The checksum jury: checksummed files kept as the first pass meets them,
// decrypted with a chunk's candidate; a right cycle passes their checks, a
// cycle wrong in one byte fails them, and a chunk after an undecided one
// gets no vote.

#include "checksum_jury.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>

#include "krel_model.hpp"
#include "plaintext_kinds.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::detail::CheckTally;
using dadadev::detail::ChecksumJury;
using dadadev::detail::Cycle;

constexpr std::uint64_t kSeed = 7;

Bytes encrypted(Bytes plain) {
  krelgen::KrelModel(kSeed).apply(plain, 0);
  return plain;
}

Cycle cycle_of(std::size_t chunk) { return krelgen::KrelModel(kSeed).cycle(chunk); }

struct JuryCase {
  std::string_view name;
  std::function<Bytes()> make;
};
void PrintTo(const JuryCase& c, std::ostream* os) { *os << c.name; }

class ChecksumJuryVotes : public ::testing::TestWithParam<JuryCase> {};

TEST_P(ChecksumJuryVotes, PassTheRightCycleAndFailOneWrongByte) {
  const Bytes file = encrypted(GetParam().make());
  ASSERT_LT(file.size(), CHUNK_SIZE);
  ChecksumJury jury;
  ASSERT_TRUE(jury.has_room(file.size()));
  jury.keep(file.size(), file);

  const CheckTally right = jury.tally({}, 0, cycle_of(0));
  EXPECT_GT(right.passed, 0U);
  EXPECT_EQ(right.failed, 0U);
  EXPECT_TRUE(right.proved.all()) << "a file far longer than the cycle proves each of its positions";

  // Byte 60 lies in the first structure's checked bytes of each format
  // (past a ZIP member's or a gzip member's header, inside a PNG's tEXt
  // chunk): the failure stands where the structure's place is proven.
  Cycle wrong = cycle_of(0);
  wrong[60] ^= 0x20;
  const CheckTally failed = jury.tally({}, 0, wrong);
  EXPECT_GT(failed.failed, 0U);
  EXPECT_TRUE(failed.contested.test(60));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ChecksumJuryVotes,
    ::testing::Values(JuryCase{"zip", [] { return plaintext::zip_document(11, 30000); }},
                      JuryCase{"gzip", [] { return plaintext::gzip_text(12, 40000); }},
                      JuryCase{"png", [] { return plaintext::png_image(13, 96, 64); }}),
    [](const ::testing::TestParamInfo<JuryCase>& info) { return std::string(info.param.name); });

TEST(ChecksumJury, ALaterChunkIsJudgedOnlyAfterTheChunksBeforeIt) {
  const Bytes plain = plaintext::png_image(21, 640, 480);
  ASSERT_GT(plain.size(), CHUNK_SIZE + 4096);
  ASSERT_LE(plain.size(), 2 * CHUNK_SIZE);
  const Bytes file = encrypted(plain);
  ChecksumJury jury;
  jury.keep(file.size(), ByteView(file).first(CHUNK_SIZE));
  jury.extend(0, CHUNK_SIZE, ByteView(file).subspan(CHUNK_SIZE));

  const CheckTally unknown_first = jury.tally({}, 1, cycle_of(1));
  EXPECT_EQ(unknown_first.passed + unknown_first.failed, 0U) << "chunk 0 undecided: nothing can be decrypted";

  const Keystream first = krelgen::KrelModel(kSeed).keystream(1);
  const CheckTally right = jury.tally(first, 1, cycle_of(1));
  EXPECT_GT(right.passed, 0U);
  EXPECT_EQ(right.failed, 0U);

  Cycle wrong = cycle_of(1);
  wrong[17] ^= 0x01;
  EXPECT_GT(jury.tally(first, 1, wrong).failed, 0U);
}

TEST(ChecksumJury, ExtendsAKeptFileOnlyWithTheChunkThatFollows) {
  const Bytes plain = plaintext::png_image(22, 640, 480);
  const Bytes file = encrypted(plain);
  ChecksumJury jury;
  jury.keep(file.size(), ByteView(file).first(CHUNK_SIZE));
  // Bytes said to start past the file's second chunk are not its next ones.
  jury.extend(0, 2 * CHUNK_SIZE, ByteView(file).subspan(CHUNK_SIZE));
  const Keystream first = krelgen::KrelModel(kSeed).keystream(1);
  const CheckTally tally = jury.tally(first, 1, cycle_of(1));
  EXPECT_EQ(tally.passed + tally.failed, 0U) << "nothing of chunk 1 is kept";
}

struct KeepCase {
  std::string_view extension;
  std::uint64_t size;
  bool kept;
};

class ChecksumJuryKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(ChecksumJuryKeeps, ChecksummedFilesSmallEnough) {
  EXPECT_EQ(ChecksumJury::may_keep(GetParam().extension, GetParam().size), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Extensions, ChecksumJuryKeeps,
                         ::testing::Values(KeepCase{".docx", 2 * 1024 * 1024, true},
                                           KeepCase{".docx", 2 * 1024 * 1024 + 1, false},
                                           KeepCase{".png", 1000, true}, KeepCase{".gz", 1000, true},
                                           KeepCase{".dll", 1000, true}, KeepCase{".txt", 1000, false},
                                           KeepCase{".jpg", 1000, false}));

TEST(ChecksumJury, KeepsNoMoreThanItsBudget) {
  ChecksumJury jury;
  const Bytes head(CHUNK_SIZE, 0);
  std::uint64_t kept = 0;
  while (jury.has_room(2 * 1024 * 1024)) {
    jury.keep(2 * 1024 * 1024, head);
    kept += 2 * 1024 * 1024;
    ASSERT_LE(kept, std::uint64_t{1} << 30);
  }
  EXPECT_EQ(kept, std::uint64_t{64} << 20);
}

}  // namespace
