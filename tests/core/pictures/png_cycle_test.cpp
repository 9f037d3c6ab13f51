// Cycles of the chunks past the first from PNG block headers, end to end on
// Krel-encrypted fixtures: the layout read from the decrypted first chunk
// predicts the headers of the next one, whose key bytes give its cycle, and
// the proof accepts that cycle and refuses a wrong one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dadadev/keystream.hpp"
#include "krel_model.hpp"
#include "png_fixture.hpp"
#include "test_helpers.hpp"
#include "png_layout.hpp"
#include "png_proof.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::check_png_prefix;
using dadadev::detail::ChunkPredictions;
using dadadev::detail::cycle_from_headers_and_crcs;
using dadadev::detail::cycle_from_predictions;
using dadadev::detail::PngCheck;
using dadadev::detail::PngCycle;
using dadadev::detail::PngLayout;
using dadadev::detail::PredictedBytes;
using testing_support::make_png;
using testing_support::png_blocks;
using testing_support::PngColour;
using testing_support::PngExtraBlock;
using testing_support::PngFixture;
using testing_support::reader_of;

const krelgen::KrelModel model(2024);

// A fixture as the victim has it, and its cleartext.
struct Infected {
  Bytes plain;
  Bytes encrypted;
};

Infected infect(const PngFixture& fixture) {
  Infected file;
  file.plain = make_png(fixture);
  file.encrypted = file.plain;
  model.apply(file.encrypted, 0);
  return file;
}

// The layout after chunks [0, chunk) are decrypted with the model's cycles.
PngLayout layout_before(const Infected& file, std::size_t chunk) {
  Bytes known(file.encrypted.begin(), file.encrypted.begin() + static_cast<std::ptrdiff_t>(chunk * CHUNK_SIZE));
  model.apply(known, 0);
  PngLayout layout;
  layout.read(known);
  return layout;
}

ByteView chunk_of(const Bytes& bytes, std::size_t chunk) {
  const std::size_t begin = chunk * CHUNK_SIZE;
  return ByteView(bytes).subspan(begin, std::min(CHUNK_SIZE, bytes.size() - begin));
}

ChunkPredictions predictions_for(const Infected& file, std::size_t chunk) {
  const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
  return {chunk_of(file.encrypted, chunk), begin,
          layout_before(file, chunk).predicted_headers(begin, begin + CHUNK_SIZE, file.encrypted.size())};
}

Bytes model_cycle(std::size_t chunk) {
  const krelgen::Cycle cycle = model.cycle(chunk);
  return Bytes(cycle.begin(), cycle.end());
}

// The file decrypted with the model, but with `cycle` for chunk `chunk`.
Bytes decrypted_with(const Infected& file, std::size_t chunk, ByteView cycle) {
  Bytes plain = file.encrypted;
  model.apply(plain, 0);
  const std::size_t begin = chunk * CHUNK_SIZE;
  const krelgen::Cycle right = model.cycle(chunk);
  for (std::size_t i = begin; i < std::min(plain.size(), begin + CHUNK_SIZE); ++i)
    plain[i] ^= static_cast<std::uint8_t>(right[(i - begin) % KEYSTREAM_PERIOD] ^ cycle[(i - begin) % KEYSTREAM_PERIOD]);
  return plain;
}

PngCheck proof_of(const Infected& file, std::size_t chunk, ByteView cycle) {
  const Bytes plain = decrypted_with(file, chunk, cycle);
  return check_png_prefix(reader_of(plain), std::uint64_t{chunk + 1} * CHUNK_SIZE);
}

// Fixtures are made once: each takes tens of milliseconds.
const Infected& infected(const PngFixture& fixture) {
  static std::map<std::string, Infected> made;
  const std::string key = std::to_string(fixture.width) + "x" + std::to_string(fixture.height) + "/" +
                          std::to_string(fixture.seed) + "/" + std::to_string(fixture.idat_size) + "/" +
                          std::to_string(static_cast<int>(fixture.colour)) + (fixture.interlaced ? "i" : "") + "/" +
                          std::to_string(fixture.extra_blocks.empty() ? 0 : fixture.extra_blocks[0].size) + "/" +
                          std::to_string(fixture.resize_from_idat) + "/" + std::to_string(fixture.resized_idat_size);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, infect(fixture)).first;
  return found->second;
}

struct ChunkCase {
  const char* name;
  PngFixture fixture;
  std::size_t chunk;
  bool whole_from_one_file;
  bool whole_with_crcs;  // once the CRC-32 equations fill the gaps
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class PngChunkCycle : public ::testing::TestWithParam<ChunkCase> {};

// Whatever one file covers is the model's cycle, with no conflict; with
// blocks of 8 KiB (8204 bytes apart, 12 mod 512) one file covers it all,
// and the proof accepts it.
TEST_P(PngChunkCycle, FromOneFileIsTheModelsWhereverItReaches) {
  const ChunkCase& c = GetParam();
  const Infected& file = infected(c.fixture);
  ASSERT_GE(file.plain.size(), (c.chunk + 1) * CHUNK_SIZE + 20000) << "the chunk is not all image data";
  const ChunkPredictions predictions = predictions_for(file, c.chunk);
  ASSERT_FALSE(predictions.predicted.empty());
  const PngCycle result = cycle_from_predictions(predictions.encrypted, predictions.chunk_begin, predictions.predicted);
  EXPECT_EQ(result.conflicts, 0u);
  const Bytes expected = model_cycle(c.chunk);
  // The key bytes it gives are the model's, wherever it gives them.
  for (const PredictedBytes& p : predictions.predicted)
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      const std::uint64_t in_chunk = p.offset + i - predictions.chunk_begin;
      ASSERT_EQ(predictions.encrypted[in_chunk] ^ p.bytes[i], expected[in_chunk % KEYSTREAM_PERIOD]);
    }
  if (c.whole_from_one_file) {
    EXPECT_EQ(result.positions_covered, KEYSTREAM_PERIOD);
    ASSERT_TRUE(result.cycle.has_value());
    EXPECT_EQ(*result.cycle, expected);
    const PngCheck proof = proof_of(file, c.chunk, *result.cycle);
    EXPECT_EQ(proof.verdict, PngCheck::Verdict::clean) << proof.message;
    EXPECT_GE(proof.crc_checked_end, c.chunk * CHUNK_SIZE + KEYSTREAM_PERIOD);
  } else {
    EXPECT_LT(result.positions_covered, KEYSTREAM_PERIOD);
    EXPECT_FALSE(result.cycle.has_value());
  }

  const PngCycle with_crcs = cycle_from_headers_and_crcs(std::span<const ChunkPredictions>(&predictions, 1));
  EXPECT_EQ(with_crcs.conflicts, 0u);
  EXPECT_GE(with_crcs.positions_covered, result.positions_covered);
  EXPECT_EQ(with_crcs.cycle.has_value(), c.whole_with_crcs);
  if (with_crcs.cycle) {
    EXPECT_EQ(*with_crcs.cycle, expected);
    const PngCheck proof = proof_of(file, c.chunk, *with_crcs.cycle);
    EXPECT_EQ(proof.verdict, PngCheck::Verdict::clean) << proof.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngChunkCycle,
    ::testing::Values(
        ChunkCase{"rgb_8k", PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 8192}, 1, true, true},
        ChunkCase{"rgba_interlaced_8k",
                  PngFixture{.width = 800, .height = 640, .seed = 2, .idat_size = 8192, .colour = PngColour::rgba,
                             .interlaced = true},
                  1, true, true},
        ChunkCase{"grey_8k_third_chunk",
                  PngFixture{.width = 1800, .height = 1800, .seed = 3, .idat_size = 8192, .colour = PngColour::grey},
                  2, true, true},
        ChunkCase{"rgb_8k_after_text", PngFixture{.width = 900, .height = 800, .seed = 4, .idat_size = 8192,
                                                  .extra_blocks = {PngExtraBlock{"iTXt", 40000, 0}}},
                  1, true, true},
        ChunkCase{"rgb_16k", PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 16384}, 1, false, true},
        ChunkCase{"rgb_32k", PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 32768}, 1, false, false},
        ChunkCase{"rgb_64k", PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 65536}, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files whose headers fall at other places in the chunk fill each other's
// gaps: with blocks of 32 KiB one file's headers cover 8 bytes of every 12
// over 300 bytes of the cycle; text blocks before the image data, 4 and 256
// bytes longer, move them to the rest.
TEST(PngChunkCycle, SeveralFilesTogetherGiveTheWholeCycle) {
  std::vector<ChunkPredictions> files;
  PngCycle result;
  for (std::size_t text : {20, 24, 276, 280}) {
    ASSERT_FALSE(result.cycle.has_value()) << "whole before the last file";
    const Infected& file = infected(PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 32768,
                                               .extra_blocks = {PngExtraBlock{"tEXt", text, 0}}});
    files.push_back(predictions_for(file, 1));
    result = cycle_from_predictions(files);
    EXPECT_EQ(result.conflicts, 0u);
  }
  ASSERT_TRUE(result.cycle.has_value()) << result.positions_covered << " positions";
  EXPECT_EQ(*result.cycle, model_cycle(1));

  // Two of them, 256 bytes apart, leave gaps the CRC-32s of their blocks,
  // together, narrow.
  const std::vector<ChunkPredictions> two = {files[0], files[2]};
  const PngCycle headers = cycle_from_predictions(two);
  const PngCycle with_crcs = cycle_from_headers_and_crcs(two);
  EXPECT_EQ(with_crcs.conflicts, 0u);
  EXPECT_GT(with_crcs.positions_from_crcs, 0u);
  EXPECT_EQ(with_crcs.positions_covered, headers.positions_covered + with_crcs.positions_from_crcs);
}

// Blocks that change size or a block of another type past the first chunk:
// the predictions are wrong there, and they either disagree with each other
// or give a cycle the proof refuses.
struct WrongGuessCase {
  const char* name;
  PngFixture fixture;
};
void PrintTo(const WrongGuessCase& c, std::ostream* os) { *os << c.name; }

class PngWrongLayoutGuess : public ::testing::TestWithParam<WrongGuessCase> {};

TEST_P(PngWrongLayoutGuess, GivesNoCycleOrOneTheProofRefuses) {
  const Infected& file = infected(GetParam().fixture);
  const ChunkPredictions predictions = predictions_for(file, 1);
  const PngCycle result = cycle_from_predictions(predictions.encrypted, predictions.chunk_begin, predictions.predicted);
  const PngCycle with_crcs = cycle_from_headers_and_crcs(std::span<const ChunkPredictions>(&predictions, 1));
  for (const PngCycle& found : {result, with_crcs}) {
    if (found.cycle) {
      EXPECT_NE(*found.cycle, model_cycle(1));
      EXPECT_EQ(proof_of(file, 1, *found.cycle).verdict, PngCheck::Verdict::damaged);
    } else {
      EXPECT_TRUE(found.conflicts > 0 || found.positions_covered < KEYSTREAM_PERIOD);
    }
  }
  // Even where no other prediction contradicts them, the wrong key bytes
  // alone, the rest of the cycle right, are refused.
  Bytes cycle = model_cycle(1);
  bool any_wrong = false;
  for (const PredictedBytes& p : predictions.predicted)
    for (std::size_t i = 0; i < p.bytes.size(); ++i) {
      const std::uint64_t in_chunk = p.offset + i - predictions.chunk_begin;
      const auto key = static_cast<std::uint8_t>(predictions.encrypted[in_chunk] ^ p.bytes[i]);
      any_wrong = any_wrong || key != cycle[in_chunk % KEYSTREAM_PERIOD];
      cycle[in_chunk % KEYSTREAM_PERIOD] = key;
    }
  ASSERT_TRUE(any_wrong);
  EXPECT_EQ(proof_of(file, 1, cycle).verdict, PngCheck::Verdict::damaged);
}

// 8 KiB blocks: the first chunk ends in block 99 or so.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngWrongLayoutGuess,
    ::testing::Values(
        WrongGuessCase{"blocks_shrink_early",
                       PngFixture{.width = 900, .height = 800, .seed = 5, .idat_size = 8192, .resize_from_idat = 105,
                                  .resized_idat_size = 8000}},
        WrongGuessCase{"blocks_grow_late", PngFixture{.width = 900, .height = 800, .seed = 5, .idat_size = 8192,
                                                      .resize_from_idat = 180, .resized_idat_size = 8193}},
        WrongGuessCase{"text_between_image_data", PngFixture{.width = 900, .height = 800, .seed = 5, .idat_size = 8192,
                                                             .extra_blocks = {PngExtraBlock{"tEXt", 100, 150}}}},
        WrongGuessCase{"blocks_of_16k_shrink", PngFixture{.width = 900, .height = 800, .seed = 5, .idat_size = 16384,
                                                          .resize_from_idat = 60, .resized_idat_size = 16000}},
        WrongGuessCase{"big_blocks_shrink", PngFixture{.width = 900, .height = 800, .seed = 5, .idat_size = 65536,
                                                       .resize_from_idat = 14, .resized_idat_size = 65000}}),
    [](const auto& info) { return std::string(info.param.name); });

// One wrong key byte, wherever it falls in the first stretch of the chunk
// (a block header, a CRC or image data), is refused.
struct WrongByteCase {
  const char* name;
  int where;  // 0: a header, 1: a CRC, 2: image data
};
void PrintTo(const WrongByteCase& c, std::ostream* os) { *os << c.name; }

class PngOneWrongKeyByte : public ::testing::TestWithParam<WrongByteCase> {};

TEST_P(PngOneWrongKeyByte, IsRefused) {
  const Infected& file = infected(PngFixture{.width = 900, .height = 800, .seed = 1, .idat_size = 8192});
  std::uint64_t at = 0;
  for (const auto& b : png_blocks(file.plain))
    if (b.type == "IDAT" && b.offset >= CHUNK_SIZE) {
      at = GetParam().where == 0 ? b.offset + 2 : GetParam().where == 1 ? b.offset + 8 + b.length + 1 : b.offset + 300;
      break;
    }
  ASSERT_GT(at, CHUNK_SIZE);
  Bytes cycle = model_cycle(1);
  EXPECT_EQ(proof_of(file, 1, cycle).verdict, PngCheck::Verdict::clean);
  cycle[(at - CHUNK_SIZE) % KEYSTREAM_PERIOD] ^= 0x10;
  const PngCheck proof = proof_of(file, 1, cycle);
  EXPECT_EQ(proof.verdict, PngCheck::Verdict::damaged);
  EXPECT_FALSE(proof.message.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PngOneWrongKeyByte,
                         ::testing::Values(WrongByteCase{"in_a_header", 0}, WrongByteCase{"in_a_crc", 1},
                                           WrongByteCase{"in_image_data", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
