// The keystream model: recovery from a pair, decryption and coverage.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "dadadev/keystream.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::KEYSTREAM_PERIOD;
using testing_support::same_bytes;
using testing_support::same_keystream;

// Random blocks of the given lengths. A block longer than 512 bytes is not
// periodic, so any use of its bytes beyond the cycle shows in the output.
Keystream random_keystream(const std::vector<std::size_t>& lengths, std::uint64_t seed) {
  Keystream keystream;
  for (std::size_t i = 0; i < lengths.size(); ++i) keystream.push_back(krelgen::random_bytes(seed + i, lengths[i]));
  return keystream;
}

// The keystream byte for file offset x, written straight from the model: a
// full block repeats its first 512 bytes over the whole chunk, a short block
// covers only as many bytes as it holds, chunks past the last block have none.
std::optional<std::uint8_t> key_at(const Keystream& keystream, std::uint64_t x) {
  const std::uint64_t chunk = x / CHUNK_SIZE;
  if (chunk >= keystream.size()) return std::nullopt;
  const Bytes& block = keystream[static_cast<std::size_t>(chunk)];
  if (block.size() >= KEYSTREAM_PERIOD) return block[x % KEYSTREAM_PERIOD];
  if (x % CHUNK_SIZE < block.size()) return block[x % CHUNK_SIZE];
  return std::nullopt;
}

struct Expected {
  Bytes bytes;
  std::vector<bool> covered;  // per byte
};

Expected expected_decryption(ByteView input, const Keystream& keystream, std::uint64_t offset = 0) {
  Expected expected{Bytes(input.begin(), input.end()), std::vector<bool>(input.size())};
  for (std::size_t k = 0; k < input.size(); ++k) {
    if (const auto key = key_at(keystream, offset + k)) {
      expected.bytes[k] ^= *key;
      expected.covered[k] = true;
    }
  }
  return expected;
}

bool all_covered(const std::vector<bool>& covered, std::size_t from, std::size_t to) {
  for (std::size_t k = from; k < to; ++k)
    if (!covered[k]) return false;
  return true;
}

// --- recover_keystream_chunks ---------------------------------------------

struct RecoverCase {
  std::string name;
  std::size_t size;
  std::vector<std::size_t> block_lengths;
};
void PrintTo(const RecoverCase& c, std::ostream* os) { *os << c.name; }

class KeystreamRecovery : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(KeystreamRecovery, OneBlockPerChunkHoldingTheWholeChunksXor) {
  const RecoverCase& c = GetParam();
  const Bytes plain = krelgen::text_bytes(1, c.size);
  const Bytes cipher = krelgen::random_bytes(2, c.size);

  const Keystream keystream = dadadev::recover_keystream_chunks(plain, cipher);

  ASSERT_EQ(keystream.size(), c.block_lengths.size());
  std::size_t position = 0;
  for (std::size_t i = 0; i < keystream.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    ASSERT_EQ(keystream[i].size(), c.block_lengths[i]);
    Bytes xored(keystream[i].size());
    for (std::size_t k = 0; k < xored.size(); ++k)
      xored[k] = static_cast<std::uint8_t>(plain[position + k] ^ cipher[position + k]);
    EXPECT_TRUE(same_bytes(keystream[i], xored));
    position += keystream[i].size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, KeystreamRecovery,
    ::testing::Values(RecoverCase{"Empty", 0, {}}, RecoverCase{"OneByte", 1, {1}}, RecoverCase{"JustUnderACycle", 511, {511}},
                      RecoverCase{"OneCycle", 512, {512}}, RecoverCase{"OneChunk", CHUNK_SIZE, {CHUNK_SIZE}},
                      RecoverCase{"OneChunkAndOneByte", CHUNK_SIZE + 1, {CHUNK_SIZE, 1}},
                      RecoverCase{"TwoChunks", 2 * CHUNK_SIZE, {CHUNK_SIZE, CHUNK_SIZE}},
                      RecoverCase{"TwoAndAHalfChunks", 2 * CHUNK_SIZE + CHUNK_SIZE / 2,
                                  {CHUNK_SIZE, CHUNK_SIZE, CHUNK_SIZE / 2}}),
    [](const auto& info) { return info.param.name; });

TEST(KeystreamRecoveryErrors, BuffersOfDifferentLengthsAreRefused) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 1}, {1, 0}, {512, 513}, {CHUNK_SIZE + 1, CHUNK_SIZE}};
  for (const auto& [plain_size, cipher_size] : sizes) {
    SCOPED_TRACE(std::to_string(plain_size) + " and " + std::to_string(cipher_size) + " bytes");
    EXPECT_THROW((void)dadadev::recover_keystream_chunks(Bytes(plain_size), Bytes(cipher_size)), std::invalid_argument);
  }
}

// --- decrypt_with_coverage, decrypt, covers --------------------------------

struct DecryptCase {
  std::string name;
  std::size_t input_size;
  std::vector<std::size_t> block_lengths;
  bool fully_covered;
};
void PrintTo(const DecryptCase& c, std::ostream* os) { *os << c.name; }

class DecryptWithCoverage : public ::testing::TestWithParam<DecryptCase> {};

TEST_P(DecryptWithCoverage, MatchesTheModelByteForByte) {
  const DecryptCase& c = GetParam();
  const Keystream keystream = random_keystream(c.block_lengths, 100);
  const Bytes input = krelgen::random_bytes(7, c.input_size);
  const Expected expected = expected_decryption(input, keystream);

  const dadadev::DecryptionResult result = dadadev::decrypt_with_coverage(input, keystream);

  EXPECT_TRUE(same_bytes(result.decrypted_bytes, expected.bytes));
  EXPECT_EQ(result.fully_covered, c.fully_covered);
  EXPECT_EQ(all_covered(expected.covered, 0, input.size()), c.fully_covered) << "the case's own expectation is off";
  EXPECT_TRUE(same_bytes(dadadev::decrypt(input, keystream), result.decrypted_bytes));
  EXPECT_EQ(dadadev::covers(keystream, c.input_size), c.fully_covered);
  EXPECT_EQ(dadadev::covered_bytes(keystream, c.input_size),
            static_cast<std::uint64_t>(std::count(expected.covered.begin(), expected.covered.end(), true)));
  // XOR undoes itself, and bytes without keystream are left as they were.
  EXPECT_TRUE(same_bytes(dadadev::decrypt(result.decrypted_bytes, keystream), input));
}

constexpr std::size_t C = CHUNK_SIZE;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecryptWithCoverage,
    ::testing::Values(
        DecryptCase{"EmptyInputEmptyKeystream", 0, {}, true}, DecryptCase{"EmptyInputShortBlock", 0, {10}, true},
        DecryptCase{"EmptyInputEmptyBlock", 0, {0}, true}, DecryptCase{"NoKeystream", 100, {}, false},
        DecryptCase{"TailBeyondTheOnlyBlock", C + 100, {C}, false},
        DecryptCase{"BlockOf600RepeatsItsFirst512", C, {600}, true},
        DecryptCase{"FullBlockOnAShortInput", 100, {C}, true},
        DecryptCase{"ShortBlockOnALongerInput", 1000, {300}, false},
        DecryptCase{"ShortBlockExactlyAsLongAsTheInput", 300, {300}, true},
        DecryptCase{"ShortBlockLongerThanTheInput", 200, {300}, true},
        DecryptCase{"ExtraBlocksAreIgnored", 1000, {C, 300, 0}, true},
        DecryptCase{"EmptyFirstBlockThenFullBlock", C + 1000, {0, C}, false},
        DecryptCase{"ShortBlockInTheMiddle", 2 * C + 5, {512, 100, 512}, false},
        DecryptCase{"ShortLastBlockCoversAShortLastChunk", C + 1, {512, 1}, true},
        DecryptCase{"ShortLastBlockMissesByOneByte", C + 2, {512, 1}, false},
        DecryptCase{"FullBlockNotAMultipleOfTheCycle", 2 * C + 3, {1000, 777, 513}, true},
        DecryptCase{"ChunksPastTheKeystream", 3 * C + 10, {512, 512}, false}),
    [](const auto& info) { return info.param.name; });

// The point of the whole model: one known pair decrypts other files of the
// same infection, as far as the pair reaches.
TEST(DecryptOtherFiles, APairDecryptsAnyFileItsChunksReach) {
  const krelgen::KrelModel infection(42);
  Bytes known = krelgen::text_bytes(1, 2 * C + 1234);
  const Bytes known_plain = known;
  infection.apply(known, 0);
  const Keystream keystream = dadadev::recover_keystream_chunks(known_plain, known);

  // Shorter than the pair, and ending inside its last (partial) chunk.
  const Bytes other_plain = krelgen::random_bytes(2, 2 * C + 700);
  Bytes other = other_plain;
  infection.apply(other, 0);
  const dadadev::DecryptionResult result = dadadev::decrypt_with_coverage(other, keystream);
  EXPECT_TRUE(result.fully_covered);
  EXPECT_TRUE(same_bytes(result.decrypted_bytes, other_plain));
}

TEST(DecryptOtherFiles, BytesBeyondThePairsReachStayEncrypted) {
  const krelgen::KrelModel infection(42);
  // The pair's last chunk is 100 bytes: a short block.
  Bytes known = krelgen::text_bytes(1, C + 100);
  const Bytes known_plain = known;
  infection.apply(known, 0);
  const Keystream keystream = dadadev::recover_keystream_chunks(known_plain, known);
  ASSERT_EQ(keystream.back().size(), 100u);

  const Bytes other_plain = krelgen::random_bytes(3, 3 * C);
  Bytes other = other_plain;
  infection.apply(other, 0);
  const dadadev::DecryptionResult result = dadadev::decrypt_with_coverage(other, keystream);

  EXPECT_FALSE(result.fully_covered);
  const ByteView out(result.decrypted_bytes);
  EXPECT_TRUE(same_bytes(out.first(C + 100), ByteView(other_plain).first(C + 100)));
  EXPECT_TRUE(same_bytes(out.subspan(C + 100), ByteView(other).subspan(C + 100)));
}

TEST(KeystreamCoversSize, LargeSizesAndChunkBoundaries) {
  const Keystream three_full = random_keystream({512, 512, 512}, 5);
  const Keystream short_last = random_keystream({512, 100}, 5);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

  EXPECT_TRUE(dadadev::covers({}, 0));
  EXPECT_FALSE(dadadev::covers({}, 1));
  EXPECT_TRUE(dadadev::covers(three_full, 3 * std::uint64_t{C}));
  EXPECT_FALSE(dadadev::covers(three_full, 3 * std::uint64_t{C} + 1));
  EXPECT_TRUE(dadadev::covers(short_last, C + 100));
  EXPECT_FALSE(dadadev::covers(short_last, C + 101));
  // Sizes no buffer could hold must not wrap around into "covered".
  EXPECT_FALSE(dadadev::covers(three_full, max));
  EXPECT_FALSE(dadadev::covers(three_full, max - C + 2));
  EXPECT_FALSE(dadadev::covers(three_full, std::uint64_t{1} << 40));
}

// --- decrypt_at -------------------------------------------------------------

// Cutting a file into pieces of any size, at any phase of the cycle, must give
// the bytes of the whole-buffer decryption, and each piece's verdict must say
// whether every byte of that piece had keystream.
class DecryptAtPieces : public ::testing::TestWithParam<std::size_t> {
 protected:
  static constexpr std::size_t kSize = 3 * C + 777;  // chunk 3 has no block in `partial_`

  void check(const Keystream& keystream, bool in_place) const {
    const std::size_t piece = GetParam();
    const Bytes input = krelgen::random_bytes(11, kSize);
    const Expected expected = expected_decryption(input, keystream);
    const dadadev::DecryptionResult whole = dadadev::decrypt_with_coverage(input, keystream);

    Bytes out = in_place ? input : Bytes(kSize);
    bool verdict = true;
    for (std::size_t from = 0; from < kSize; from += piece) {
      const std::size_t to = std::min(kSize, from + piece);
      const ByteView in = in_place ? ByteView(out).subspan(from, to - from) : ByteView(input).subspan(from, to - from);
      const bool covered = dadadev::decrypt_at(in, std::span(out).subspan(from, to - from), from, keystream);
      if (covered != all_covered(expected.covered, from, to)) {
        ADD_FAILURE() << "wrong verdict for the piece at " << from;
        return;
      }
      verdict = verdict && covered;
    }
    EXPECT_TRUE(same_bytes(out, whole.decrypted_bytes));
    EXPECT_EQ(verdict, whole.fully_covered);
  }

  // Full blocks (not multiples of the cycle, not periodic), a short one, and
  // nothing for the last chunk.
  const Keystream partial_ = random_keystream({1000, 300, 513}, 20);
  const Keystream complete_ = random_keystream({C, 512, 700, 600}, 30);
};

TEST_P(DecryptAtPieces, PartialKeystream) { check(partial_, false); }
TEST_P(DecryptAtPieces, PartialKeystreamInPlace) { check(partial_, true); }
TEST_P(DecryptAtPieces, CompleteKeystream) { check(complete_, false); }
TEST_P(DecryptAtPieces, CompleteKeystreamInPlace) { check(complete_, true); }

INSTANTIATE_TEST_SUITE_P(PieceSizes, DecryptAtPieces,
                         ::testing::Values(std::size_t{1}, std::size_t{7}, std::size_t{300}, std::size_t{511},
                                           std::size_t{512}, std::size_t{513}, std::size_t{65543}, C - 1, C, C + 1,
                                           3 * C + 777));

TEST(DecryptAt, RefusesAnOutputOfAnotherLength) {
  const Keystream keystream = random_keystream({512}, 1);
  const Bytes input(100);
  Bytes out(99);
  EXPECT_THROW(dadadev::decrypt_at(input, out, 0, keystream), std::invalid_argument);
}

}  // namespace
