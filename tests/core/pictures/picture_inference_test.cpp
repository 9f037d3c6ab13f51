// Chunks past the first inferred from the structure of pictures, over
// infected trees of generated JPEG and PNG files: exact where every picture
// reaching a chunk decodes through its cycle, left out (and said so) where
// the pictures hold no picture data there or their layout was guessed
// wrong, and never a wrong cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/recovery.hpp"
#include "jpeg_fixture.hpp"
#include "krel_model.hpp"
#include "listed_tree.hpp"
#include "output_names.hpp"
#include "picture_inference.hpp"
#include "png_fixture.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KnownKeystream;
using dadadev::detail::PictureInferenceResult;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::uint64_t INFECTION = 4242;

// An infected tree of pictures: each original kept to compare, each written
// encrypted with the suffix.
class PictureTree {
 public:
  const fs::path& start() const { return dir_.path(); }

  void add(const std::string& name, Bytes original) {
    Bytes encrypted = original;
    model_.apply(encrypted, 0);
    dir_.write(name + ".Krel", encrypted);
    originals_.emplace_back(name, std::move(original));
  }

  // What other sources knew: the first chunk's cycle alone.
  KnownKeystream first_chunk_known() const {
    return KnownKeystream(model_.keystream(1), dadadev::BlockOrigin{dadadev::BlockSource::pair, "a test pair"},
                          ".Krel");
  }

  Bytes cycle(std::size_t chunk) const {
    const krelgen::Cycle cycle = model_.cycle(chunk);
    return Bytes(cycle.begin(), cycle.end());
  }

  // Chunks every picture holds whole: each has all its picture data there.
  std::size_t chunks_whole_in_all() const {
    std::size_t whole = SIZE_MAX;
    for (const auto& [name, bytes] : originals_) whole = std::min(whole, bytes.size() / CHUNK_SIZE);
    return whole;
  }

  PictureInferenceResult infer(MessageLog& log) const {
    const dadadev::detail::TreeListing listing =
        dadadev::detail::list_encrypted_files(start(), dadadev::detail::native_suffix(".Krel"));
    return dadadev::detail::infer_from_pictures(listing, first_chunk_known(), {}, log.callback());
  }

  const std::vector<std::pair<std::string, Bytes>>& originals() const { return originals_; }

 private:
  TempDir dir_;
  krelgen::KrelModel model_{INFECTION};
  std::vector<std::pair<std::string, Bytes>> originals_;
};

// Every cycle returned is the infection's own.
::testing::AssertionResult no_wrong_cycle(const PictureInferenceResult& result, const PictureTree& tree) {
  for (std::size_t chunk = 0; chunk < result.keystream.size(); ++chunk) {
    if (result.keystream[chunk].empty()) continue;
    if (result.keystream[chunk] != tree.cycle(chunk))
      return ::testing::AssertionFailure() << "chunk " << chunk << " was inferred wrong";
  }
  return ::testing::AssertionSuccess();
}

std::size_t inferred_chunks(const PictureInferenceResult& result) {
  return static_cast<std::size_t>(
      std::count_if(result.keystream.begin(), result.keystream.end(), [](const Bytes& b) { return !b.empty(); }));
}

bool logged(const MessageLog& log, const std::string& part) {
  return std::any_of(log.messages.begin(), log.messages.end(),
                     [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

std::string joined(const MessageLog& log) {
  std::string text;
  for (const std::string& m : log.messages) text += m + "\n";
  return text;
}

// About 2.5 MB of dense picture data: four chunks.
krelgen::JpegFixture photo(std::uint64_t seed) {
  krelgen::JpegFixture fixture;
  fixture.width = 2400;
  fixture.height = 1800;
  fixture.seed = seed;
  fixture.quality = 95;
  return fixture;
}

struct TreeCase {
  const char* name;
  int baseline;     ///< baseline JPEGs (each chunk's cycle needs two files backing every byte of it)
  int progressive;  ///< progressive JPEGs
  int restarts;     ///< baseline JPEGs with restart markers
  int pngs;         ///< PNGs with 8 KiB image-data blocks
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class PicturesAlone : public ::testing::TestWithParam<TreeCase> {};

TEST_P(PicturesAlone, EveryChunkTheyReachIsInferredExactly) {
  const TreeCase& c = GetParam();
  PictureTree tree;
  std::uint64_t seed = 1;
  for (int i = 0; i < c.baseline; ++i) tree.add("Photos/base" + std::to_string(i) + ".jpg", krelgen::make_jpeg(photo(seed++)));
  for (int i = 0; i < c.progressive; ++i) {
    krelgen::JpegFixture fixture = photo(seed++);
    fixture.progressive = true;
    tree.add("Photos/prog" + std::to_string(i) + ".jpg", krelgen::make_jpeg(fixture));
  }
  for (int i = 0; i < c.restarts; ++i) {
    krelgen::JpegFixture fixture = photo(seed++);
    fixture.restart_interval = 4;
    tree.add("Camera/rst" + std::to_string(i) + ".jpg", krelgen::make_jpeg(fixture));
  }
  for (int i = 0; i < c.pngs; ++i) {
    testing_support::PngFixture fixture;
    fixture.width = 1200;
    fixture.height = 900;
    fixture.seed = seed++;
    fixture.idat_size = 8192;
    tree.add("Screens/shot" + std::to_string(i) + ".png", testing_support::make_png(fixture));
  }
  MessageLog log;
  const PictureInferenceResult result = tree.infer(log);
  ASSERT_TRUE(no_wrong_cycle(result, tree)) << joined(log);
  // Each chunk past the first that every picture holds whole is inferred
  // (the short last ones may not be: too little of them to go on).
  ASSERT_GE(tree.chunks_whole_in_all(), 2u);
  EXPECT_GE(inferred_chunks(result), tree.chunks_whole_in_all() - 1) << joined(log);
  for (std::size_t chunk = 1; chunk < result.origins.size(); ++chunk)
    EXPECT_TRUE(dadadev::is_picture_inferred(result.origins[chunk])) << chunk;
  EXPECT_TRUE(logged(log, "Chunk 1: inferred from picture structure (")) << joined(log);
}

INSTANTIATE_TEST_SUITE_P(Trees, PicturesAlone,
                         ::testing::Values(TreeCase{"FiveBaseline", 5, 0, 0, 0},
                                           TreeCase{"MixedJpegs", 2, 2, 2, 0},
                                           TreeCase{"TwoPngs", 0, 0, 0, 2},
                                           TreeCase{"OnePngOneJpeg", 1, 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pictures whose second chunk is metadata: nothing there is picture data,
// so nothing is estimated from it and the chunk stays uncovered.
TEST(PicturesAlone, AChunkOfMetadataIsLeftOut) {
  PictureTree tree;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    krelgen::JpegFixture fixture = photo(seed);
    fixture.metadata_bytes = 2 * CHUNK_SIZE;  // text segments past the second chunk
    tree.add("Photos/tagged" + std::to_string(seed) + ".jpg", krelgen::make_jpeg(fixture));
  }
  MessageLog log;
  const PictureInferenceResult result = tree.infer(log);
  EXPECT_TRUE(no_wrong_cycle(result, tree));
  EXPECT_EQ(inferred_chunks(result), 0u) << joined(log);
  EXPECT_TRUE(logged(log, "Chunk 1: not inferred from pictures: ")) << joined(log);
}

// One PNG whose blocks change size after the first chunk: the headers the
// layout predicts are wrong, and no wrong cycle comes of it.
TEST(PicturesAlone, AWrongBlockLayoutGivesNoCycle) {
  PictureTree tree;
  testing_support::PngFixture fixture;
  fixture.width = 1600;
  fixture.height = 1200;
  fixture.seed = 7;
  fixture.idat_size = 8192;
  fixture.resize_from_idat = 100;  // the first block to start in the second chunk
  fixture.resized_idat_size = 8000;
  tree.add("Screens/odd.png", testing_support::make_png(fixture));
  MessageLog log;
  const PictureInferenceResult result = tree.infer(log);
  EXPECT_TRUE(no_wrong_cycle(result, tree));
  EXPECT_EQ(inferred_chunks(result), 0u) << joined(log);
  EXPECT_TRUE(logged(log, "Chunk 1: not inferred from pictures: ")) << joined(log);
}

// A picture damaged in its second chunk (its own bytes, not the keystream):
// every picture reaching a chunk must decode through its cycle, so the
// chunk is left out and the file is named.
TEST(PicturesAlone, APictureThatDoesNotDecodeKeepsTheChunkOut) {
  PictureTree tree;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) tree.add("Photos/p" + std::to_string(seed) + ".jpg", krelgen::make_jpeg(photo(seed)));
  Bytes damaged = krelgen::make_jpeg(photo(9));
  ASSERT_GT(damaged.size(), CHUNK_SIZE + 200000);
  for (std::size_t at = CHUNK_SIZE + 100000; at < CHUNK_SIZE + 100064; ++at) damaged[at] = 0xFF;
  tree.add("Photos/damaged.jpg", damaged);
  MessageLog log;
  const PictureInferenceResult result = tree.infer(log);
  EXPECT_TRUE(no_wrong_cycle(result, tree));
  EXPECT_TRUE(result.keystream.size() < 2 || result.keystream[1].empty()) << joined(log);
  EXPECT_TRUE(logged(log, "damaged.jpg.Krel does not decode through it")) << joined(log);
}

// The whole run: --infer with the first chunk known from a saved keystream;
// the photos come out complete and exact, and the coverage says how.
TEST(PicturesRun, RecoverWithInferenceWritesThePhotosWhole) {
  PictureTree tree;
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    krelgen::JpegFixture fixture = photo(seed);
    fixture.height = 1500;  // about 2.3 MB: the last chunk holds most of a chunk's picture data
    tree.add("Photos/p" + std::to_string(seed) + ".jpg", krelgen::make_jpeg(fixture));
  }
  TempDir elsewhere;
  const fs::path saved = elsewhere / "first.keystream";
  dadadev::save_keystream_file(saved, tree.first_chunk_known());
  dadadev::RecoveryRequest request;
  request.start = tree.start().string();
  request.sources = {dadadev::KeystreamFileSource{saved.string()}};
  request.infer = true;
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  ASSERT_FALSE(check.refusal) << check.refusal->text;
  ASSERT_TRUE(check.plan);
  MessageLog log;
  // The pass over the pictures says how far it is, as the inference does.
  std::uint64_t last_done = 0;
  std::uint64_t total = 0;
  std::size_t last_chunk = 0;
  bool backwards = false;
  const dadadev::RecoveryProgressCallback progress = [&](const dadadev::RecoveryProgress& state) {
    if (state.stage != dadadev::RunStage::inferring || !state.inferring || state.inferring->chunk == 0) return;
    backwards |= state.inferring->bytes_done < last_done || state.inferring->chunk < last_chunk;
    last_done = state.inferring->bytes_done;
    last_chunk = state.inferring->chunk;
    total = state.inferring->bytes_total;
  };
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(*check.plan, log.callback(), progress);
  EXPECT_FALSE(backwards);
  EXPECT_EQ(last_chunk, 2u);  // the last chunk the photos reach, about to be learnt
  EXPECT_GT(last_done, 0u);
  EXPECT_LT(last_done, total);
  EXPECT_EQ(outcome.summary.fully_decrypted, 5u) << joined(log);
  for (const auto& [name, original] : tree.originals())
    EXPECT_TRUE(same_bytes(krelgen::read_file(tree.start() / name), original)) << name;
  EXPECT_TRUE(logged(log, ": inferred from picture structure")) << joined(log);
}

}  // namespace
