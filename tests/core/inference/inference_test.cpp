// Keystream inference on infected trees built here: plaintext of many kinds,
// encrypted with the Krel model. Wherever inference returns a cycle it must
// be the model's; where the evidence is thin the chunk stays uncovered, and
// a file that reaches such a chunk never gets its complete name.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunk_evidence.hpp"
#include "dadadev/block_origin.hpp"
#include "dadadev/cancel.hpp"
#include "dadadev/inference.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/recovery.hpp"
#include "krel_model.hpp"
#include "plaintext_kinds.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::BlockOrigin;
using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::InferenceOptions;
using dadadev::InferenceResult;
using dadadev::Keystream;
using dadadev::KeystreamOrigins;
using dadadev::KEYSTREAM_PERIOD;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

constexpr std::size_t KiB = 1024;

// A size in [lo, hi] drawn from `seed`, the same on every host.
std::size_t pick(std::uint64_t seed, std::size_t lo, std::size_t hi) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return lo + static_cast<std::size_t>(z % (hi - lo + 1));
}

// An infected tree below `start()`: each file written encrypted under its
// name with the suffix appended, its original kept to compare with.
class Infection {
 public:
  explicit Infection(std::uint64_t seed, std::string suffix = ".Krel") : model_(seed), suffix_(std::move(suffix)) {}

  void add(const std::string& name, Bytes plain) {
    Bytes cipher = plain;
    model_.apply(cipher, 0);
    dir_.write(fs::path("infected") / fs::path(name + suffix_), cipher);
    originals_.insert_or_assign(name, std::move(plain));
  }

  [[nodiscard]] fs::path start() const { return dir_ / "infected"; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] const krelgen::KrelModel& model() const { return model_; }
  [[nodiscard]] const std::map<std::string, Bytes>& originals() const { return originals_; }
  [[nodiscard]] fs::path output(const std::string& name) const { return start() / fs::path(name); }
  [[nodiscard]] fs::path encrypted(const std::string& name) const { return start() / fs::path(name + suffix_); }
  [[nodiscard]] fs::path partial(const std::string& name) const {
    return start() / fs::path(name + ".partial-decrypted");
  }

 private:
  TempDir dir_;
  krelgen::KrelModel model_;
  std::string suffix_;
  std::map<std::string, Bytes> originals_;
};

// Small files of every kind, as a user's folders hold them: `per_kind` of
// each, sizes spread from a few KiB to a few hundred.
void add_small_files(Infection& tree, std::uint64_t seed, std::size_t per_kind) {
  for (std::size_t i = 0; i < per_kind; ++i) {
    const std::uint64_t s = seed * 1000 + i * 16;
    const std::string n = std::to_string(i);
    plaintext::ProgramShape elf;
    elf.format = plaintext::Executable::elf;
    tree.add("Programs/tool" + n + ".exe", plaintext::program(s + 1, pick(s + 1, 16 * KiB, 160 * KiB)));
    tree.add("Programs/lib/libpart" + n + ".so", plaintext::program(s + 2, pick(s + 2, 16 * KiB, 160 * KiB), elf));
    tree.add("Data/store" + n + ".db", plaintext::sqlite_database(s + 3, pick(s + 3, 4, 40)));
    tree.add("Pictures/scan" + n + ".png",
             plaintext::png_image(s + 4, static_cast<std::uint32_t>(pick(s + 4, 24, 160)),
                                  static_cast<std::uint32_t>(pick(s + 5, 24, 120))));
    tree.add("Documents/report" + n + ".docx", plaintext::zip_document(s + 6, pick(s + 6, 2 * KiB, 40 * KiB)));
    tree.add("Logs/archive" + n + ".log.gz", plaintext::gzip_text(s + 7, pick(s + 7, 8 * KiB, 100 * KiB)));
    tree.add("Documents/notes" + n + ".txt", krelgen::text_bytes(s + 8, pick(s + 8, 1 * KiB, 60 * KiB)));
    tree.add("Logs/service" + n + ".log", plaintext::log_text(s + 9, pick(s + 9, 2 * KiB, 100 * KiB)));
    tree.add("Data/export" + n + ".csv", plaintext::csv_numbers(s + 10, pick(s + 10, 2 * KiB, 100 * KiB)));
    tree.add("Pictures/camera" + n + ".jpg", plaintext::jpeg_like(s + 11, pick(s + 11, 10 * KiB, 200 * KiB)));
  }
}

InferenceResult infer(const Infection& tree, MessageLog& log, InferenceOptions options = {}) {
  return dadadev::infer_keystream(tree.start(), options, log.callback());
}

// Every block inference returned is the model's cycle, and every origin
// says what its block is: a wrong block is the failure these tests exist for.
::testing::AssertionResult blocks_are_the_models(const Keystream& keystream, const KeystreamOrigins& origins,
                                                 const krelgen::KrelModel& model) {
  if (origins.size() != keystream.size())
    return ::testing::AssertionFailure() << origins.size() << " origins for " << keystream.size() << " blocks";
  for (std::size_t chunk = 0; chunk < keystream.size(); ++chunk) {
    const Bytes& block = keystream[chunk];
    if (block.empty()) {
      if (origins[chunk].source != BlockSource::none)
        return ::testing::AssertionFailure() << "empty block " << chunk << " has an origin";
      continue;
    }
    const krelgen::Cycle cycle = model.cycle(chunk);
    if (block.size() != KEYSTREAM_PERIOD || !std::equal(block.begin(), block.end(), cycle.begin())) {
      std::size_t wrong = 0;
      std::set<int> offsets;  // block ^ cycle, byte by byte
      for (std::size_t k = 0; k < std::min(block.size(), cycle.size()); ++k) {
        wrong += block[k] != cycle[k];
        offsets.insert(block[k] ^ cycle[k]);
      }
      auto failure = ::testing::AssertionFailure();
      failure << "WRONG CYCLE for chunk " << chunk << ": " << block.size() << " bytes, " << wrong
              << " of them differ from the infection's";
      if (offsets.size() == 1) failure << " (it is the infection's cycle XOR " << *offsets.begin() << ")";
      for (std::size_t k = 0; k < std::min(block.size(), cycle.size()) && wrong <= 8; ++k)
        if (block[k] != cycle[k]) failure << " [position " << k << ": XOR " << int{block[k] ^ cycle[k]} << "]";
      return failure << "; evidence: " << origins[chunk].evidence;
    }
    if (origins[chunk].source != BlockSource::inferred || origins[chunk].evidence.empty())
      return ::testing::AssertionFailure() << "block " << chunk << " is not marked inferred with its evidence";
  }
  return ::testing::AssertionSuccess();
}

std::set<std::size_t> covered_chunks(const Keystream& keystream) {
  std::set<std::size_t> chunks;
  for (std::size_t chunk = 0; chunk < keystream.size(); ++chunk)
    if (!keystream[chunk].empty()) chunks.insert(chunk);
  return chunks;
}

std::string chunk_list(const std::set<std::size_t>& chunks) {
  std::string text;
  for (const std::size_t chunk : chunks) {
    if (!text.empty()) text += ',';
    text += std::to_string(chunk);
  }
  return "{" + text + "}";
}

bool has_line_starting(const MessageLog& log, std::string_view prefix) {
  return std::any_of(log.messages.begin(), log.messages.end(),
                     [prefix](const std::string& line) { return line.starts_with(prefix); });
}

std::string all_lines(const MessageLog& log) {
  std::string text;
  for (const std::string& line : log.messages) text += line + "\n";
  return text;
}

// The chunks the log says were left out, each with the reason it gives:
// "Not inferred, chunk 5: REASON." and "Not inferred, chunks 1-2, 4: REASON.".
std::map<std::size_t, std::string> left_out(const MessageLog& log) {
  std::map<std::size_t, std::string> reasons;
  for (const std::string& line : log.messages) {
    std::string_view rest(line);
    if (rest.starts_with("Not inferred, chunks "))
      rest.remove_prefix(21);
    else if (rest.starts_with("Not inferred, chunk "))
      rest.remove_prefix(20);
    else
      continue;
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos || !rest.ends_with(".")) {
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    const std::string reason(rest.substr(colon + 2, rest.size() - colon - 3));
    std::string_view list = rest.substr(0, colon);
    while (!list.empty()) {
      const std::size_t comma = list.find(", ");
      const std::string item(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 2);
      const std::size_t dash = item.find('-');
      const std::size_t first = std::stoul(item.substr(0, dash));
      const std::size_t last = dash == std::string::npos ? first : std::stoul(item.substr(dash + 1));
      for (std::size_t chunk = first; chunk <= last; ++chunk) reasons[chunk] = reason;
    }
  }
  return reasons;
}

// Every chunk the files reach is either inferred or left out with a reason.
::testing::AssertionResult every_chunk_accounted_for(const InferenceResult& result, const MessageLog& log) {
  const std::set<std::size_t> covered = covered_chunks(result.keystream);
  const std::map<std::size_t, std::string> reasons = left_out(log);
  for (std::size_t chunk = 0; chunk < result.chunks_reached; ++chunk) {
    const auto reason = reasons.find(chunk);
    if (covered.count(chunk) != 0 && reason != reasons.end())
      return ::testing::AssertionFailure() << "chunk " << chunk << " is inferred and also left out";
    if (covered.count(chunk) == 0 && reason == reasons.end())
      return ::testing::AssertionFailure() << "chunk " << chunk << " is neither inferred nor said to be left out";
  }
  for (const auto& [chunk, reason] : reasons)
    if (chunk >= result.chunks_reached)
      return ::testing::AssertionFailure() << "chunk " << chunk << " is left out, yet no file reaches it";
  return ::testing::AssertionSuccess();
}

dadadev::RecoveryPlan inference_only_plan(const fs::path& start) {
  dadadev::RecoveryRequest request;
  request.start = label(start);
  request.infer = true;
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  if (check.refusal) ADD_FAILURE() << "refused: " << check.refusal->title << ": " << check.refusal->text;
  return check.plan.value_or(dadadev::RecoveryPlan{});
}

// After a run: every file not listed in `partial` came out under its own
// name, byte for byte its original; every listed one only as
// NAME.partial-decrypted, right for as many bytes as listed with it and
// still encrypted after them.
void expect_recovered(const Infection& tree, const std::map<std::string, std::size_t>& partial = {}) {
  for (const auto& [name, original] : tree.originals()) {
    const auto it = partial.find(name);
    if (it == partial.end()) {
      ASSERT_TRUE(fs::exists(tree.output(name))) << name << " was not written under its name";
      EXPECT_TRUE(same_bytes(krelgen::read_file(tree.output(name)), original)) << name;
      EXPECT_FALSE(fs::exists(tree.partial(name))) << name;
      continue;
    }
    EXPECT_FALSE(fs::exists(tree.output(name))) << name << ": a partial result under the complete name";
    ASSERT_TRUE(fs::exists(tree.partial(name))) << name;
    const Bytes written = krelgen::read_file(tree.partial(name));
    const Bytes cipher = krelgen::read_file(tree.encrypted(name));
    ASSERT_EQ(written.size(), original.size()) << name;
    const std::size_t covered = it->second;
    EXPECT_TRUE(same_bytes(dadadev::ByteView(written).first(covered), dadadev::ByteView(original).first(covered)))
        << name << ": the covered bytes";
    EXPECT_TRUE(same_bytes(dadadev::ByteView(written).subspan(covered), dadadev::ByteView(cipher).subspan(covered)))
        << name << ": the bytes past the keystream";
  }
}

// ---------------------------------------------------------------------------
// A tree of small files of every kind: the first chunk's cycle from the zero
// runs of its programs and databases, backed by the signatures and
// checksums of the rest, and a recovery from inference alone.

TEST(Inference, RecoversTheFirstChunkOfAMixedTreeOfSmallFiles) {
  Infection tree(4242);
  add_small_files(tree, 1, 24);

  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_FALSE(result.interrupted);
  EXPECT_EQ(result.suffix, ".Krel");
  EXPECT_EQ(result.files, tree.originals().size());
  EXPECT_EQ(result.chunks_reached, 1U);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));
  EXPECT_EQ(covered_chunks(result.keystream), (std::set<std::size_t>{0})) << all_lines(log);
  EXPECT_TRUE(has_line_starting(log, "Inferred chunk 0: ")) << all_lines(log);
  EXPECT_FALSE(has_line_starting(log, "Not inferred")) << all_lines(log);

  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(inference_only_plan(tree.start()), run_log.callback());
  ASSERT_TRUE(outcome.keystream_obtained()) << all_lines(run_log);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.summary.fully_decrypted, tree.originals().size());
  EXPECT_EQ(outcome.summary.partially_decrypted, 0U);
  EXPECT_EQ(outcome.summary.failed, 0U);
  EXPECT_TRUE(has_line_starting(run_log, "Krel encrypted file with suffix: .Krel")) << all_lines(run_log);
  EXPECT_TRUE(has_line_starting(run_log, "  Chunk 0: inferred")) << all_lines(run_log);
  expect_recovered(tree);
}

// ---------------------------------------------------------------------------
// Programs and databases of a few MB: each later chunk's cycle from the zero
// runs they repeat in it. The last chunk is reached by one file only, by a
// few KiB, and must stay uncovered; that file comes out partial.

struct LongTree {
  LongTree() : tree(9090) {
    add_small_files(tree, 2, 4);
    for (int i = 0; i < 3; ++i)
      tree.add("Programs/App" + std::to_string(i) + "/app.exe", plaintext::program(100 + i, 3'500'000));
    tree.add("Data/ledger.db", plaintext::sqlite_database(200, 700));
    tree.add("Data/mail.sqlite", plaintext::sqlite_database(201, 720));
    plaintext::ProgramShape elf;
    elf.format = plaintext::Executable::elf;
    // No extension: its kind comes from its content once chunk 0 is known.
    tree.add("Programs/bin/serverd", plaintext::program(300, 2'600'000, elf));
    tree.add("Programs/App0/engine.dll", plaintext::program(400, 5 * CHUNK_SIZE + 4000));
  }
  Infection tree;
  static constexpr std::size_t kChunks = 6;  // the engine's last chunk is 5
};

TEST(Inference, RecoversTheLaterChunksOfLongProgramsAndDatabases) {
  const LongTree scene;
  const Infection& tree = scene.tree;
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_EQ(result.chunks_reached, LongTree::kChunks);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));
  EXPECT_EQ(covered_chunks(result.keystream), (std::set<std::size_t>{0, 1, 2, 3, 4})) << all_lines(log);
  // Nothing is returned past the last inferred chunk.
  EXPECT_EQ(result.keystream.size(), 5U);
  EXPECT_TRUE(has_line_starting(log, "Inferred chunk 0: ")) << all_lines(log);
  EXPECT_TRUE(has_line_starting(log, "Inferred chunks 1-4: ")) << all_lines(log);
  EXPECT_TRUE(has_line_starting(log, "Not inferred, chunk 5: ")) << all_lines(log);
  EXPECT_TRUE(every_chunk_accounted_for(result, log)) << all_lines(log);

  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(inference_only_plan(tree.start()), run_log.callback());
  ASSERT_TRUE(outcome.keystream_obtained()) << all_lines(run_log);
  EXPECT_EQ(outcome.summary.partially_decrypted, 1U);
  EXPECT_EQ(outcome.summary.fully_decrypted, tree.originals().size() - 1);
  EXPECT_TRUE(has_line_starting(run_log, "  Chunks 0-4: inferred")) << all_lines(run_log);
  expect_recovered(tree, {{"Programs/App0/engine.dll", 5 * CHUNK_SIZE}});
}

// Files read on several threads are learnt from in walk order: the same
// keystream, origins and log whatever the number of jobs.
class InferenceJobs : public ::testing::TestWithParam<unsigned> {};

TEST_P(InferenceJobs, GiveWhatOneFileAfterTheOtherGives) {
  const LongTree scene;
  InferenceOptions one_by_one;
  one_by_one.jobs = 1;
  MessageLog one_log;
  const InferenceResult one = infer(scene.tree, one_log, one_by_one);
  InferenceOptions several;
  several.jobs = GetParam();
  MessageLog several_log;
  const InferenceResult result = infer(scene.tree, several_log, several);
  EXPECT_EQ(several_log.messages, one_log.messages);
  EXPECT_EQ(result.keystream, one.keystream);
  ASSERT_EQ(result.origins.size(), one.origins.size());
  for (std::size_t i = 0; i < one.origins.size(); ++i) {
    EXPECT_EQ(result.origins[i].source, one.origins[i].source) << i;
    EXPECT_EQ(result.origins[i].evidence, one.origins[i].evidence) << i;
  }
  EXPECT_EQ(result.files, one.files);
  EXPECT_EQ(result.chunks_reached, one.chunks_reached);
  EXPECT_EQ(covered_chunks(one.keystream), (std::set<std::size_t>{0, 1, 2, 3, 4})) << all_lines(one_log);
}

INSTANTIATE_TEST_SUITE_P(Counts, InferenceJobs, ::testing::Values(2U, 5U),
                         [](const auto& info) { return std::to_string(info.param) + "Jobs"; });

// ---------------------------------------------------------------------------
// Trees that offer misleading or thin evidence. Whatever inference returns
// must be the model's cycle; the chunks listed stay uncovered.

struct SafetyCase {
  const char* name;
  std::function<void(Infection&)> build;
  std::set<std::size_t> stay_uncovered;
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

class InferenceSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(InferenceSafety, ReturnsOnlyTheInfectionsCycles) {
  const SafetyCase& c = GetParam();
  Infection tree(5150);
  c.build(tree);
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model())) << all_lines(log);
  std::set<std::size_t> wrongly_covered;
  for (const std::size_t chunk : covered_chunks(result.keystream))
    if (c.stay_uncovered.count(chunk) != 0) wrongly_covered.insert(chunk);
  EXPECT_TRUE(wrongly_covered.empty()) << "covered on thin evidence: " << chunk_list(wrongly_covered) << "\n"
                                       << all_lines(log);
  for (const std::size_t chunk : c.stay_uncovered)
    EXPECT_LT(chunk, result.chunks_reached) << "the tree does not reach chunk " << chunk;
  EXPECT_TRUE(every_chunk_accounted_for(result, log)) << all_lines(log);
}

constexpr std::size_t kLong = 2'000'000;  // chunks 0-2, the last one sampled

// Programs whose padding runs hold `fill`: sections of `section` KiB (a range)
// between runs of `padding` KiB.
plaintext::ProgramShape padded_with(std::uint8_t fill, std::array<std::size_t, 2> section = {2, 48},
                                    std::array<std::size_t, 2> padding = {1, 8}) {
  plaintext::ProgramShape shape;
  shape.fill = fill;
  shape.min_section = section[0] * KiB;
  shape.max_section = section[1] * KiB;
  shape.min_padding = padding[0] * KiB;
  shape.max_padding = padding[1] * KiB;
  return shape;
}

// `program` with nine tenths of each chunk past the first turned
// into an array of 8-byte pointers between 16 and 32 MiB.
Bytes with_pointer_arrays(Bytes program, std::uint64_t seed) {
  std::uint64_t state = seed;
  for (std::size_t chunk = CHUNK_SIZE; chunk < program.size(); chunk += CHUNK_SIZE)
    for (std::size_t at = chunk; at + 8 <= std::min(program.size(), chunk + 9 * CHUNK_SIZE / 10); at += 8) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const std::uint8_t pointer[8] = {static_cast<std::uint8_t>(state >> 40), static_cast<std::uint8_t>(state >> 48),
                                       static_cast<std::uint8_t>(state >> 56), 0x01, 0, 0, 0, 0};
      std::memcpy(program.data() + at, pointer, 8);
    }
  return program;
}

void add_programs(Infection& t, const std::string& stem, std::uint64_t seed, int count,
                  const plaintext::ProgramShape& shape, std::string_view extension = ".dll") {
  for (int i = 0; i < count; ++i)
    t.add(stem + std::to_string(i) + std::string(extension), plaintext::program(seed + i, kLong, shape));
}

// Firmware modules whose 0xFF padding outnumbers the zeros of their code.
void add_firmware_modules(Infection& t) {
  add_small_files(t, 5, 6);
  add_programs(t, "Firmware/module", 160, 4, padded_with(0xFF, {2, 12}, {1, 4}), ".efi");
}

// Firmware updaters: ordinary programs, padded with zeros, for their first
// 900 KiB, then the flash image they carry, padded with 0xFF.
void add_firmware_updaters(Infection& t) {
  add_small_files(t, 5, 6);
  for (int i = 0; i < 2; ++i) {
    Bytes updater = plaintext::program(170 + i, 900 * KiB);
    const Bytes image = plaintext::program(270 + i, kLong - 900 * KiB, padded_with(0xFF, {2, 12}, {1, 4}));
    updater.insert(updater.end(), image.begin(), image.end());
    t.add("Downloads/bios-update" + std::to_string(i) + ".exe", std::move(updater));
  }
}

// Photos and documents holding pictures: nothing zero-padded among them.
void add_photos(Infection& t, std::uint64_t seed, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    t.add("Pictures/photo" + n + ".jpg", plaintext::jpeg_like(seed + i, pick(seed + i, 200 * KiB, kLong)));
    t.add("Pictures/shot" + n + ".png", plaintext::png_image(seed + 50 + i, 96, 64));
    t.add("Documents/album" + n + ".docx", plaintext::zip_document(seed + 100 + i, 4 * KiB));
  }
}

// Mail stores: SQLite databases of blob rows, their leaf pages nearly full,
// at `page_size`: every page opens with bytes that are not zero. Beside a few
// pictures, whose signatures settle the first chunk.
void add_stores(Infection& t, std::uint64_t seed, int count, std::size_t page_size, std::size_t max_blob = 3000,
                std::size_t size = kLong, double min_fill = 0.85) {
  add_photos(t, seed + 1000, 8);
  plaintext::SqliteShape shape;
  shape.page_size = page_size;
  shape.max_blob = max_blob;
  shape.min_blob = std::min(shape.min_blob, max_blob);
  shape.min_fill = min_fill;
  for (int i = 0; i < count; ++i)
    t.add("Mail/store" + std::to_string(i) + ".db", plaintext::sqlite_store(seed + i, size, shape));
}

// A program whose bytes from `from` on are 0xFF at 60% of places (tables,
// flash images), scattered: no window of it repeats.
Bytes mostly_ff(std::uint64_t seed, std::size_t size, std::size_t from = CHUNK_SIZE) {
  Bytes plain = plaintext::program(seed, size);
  for (std::size_t at = from; at < plain.size(); ++at)
    if (pick(seed * 7919 + at, 0, 9) < 6) plain[at] = 0xFF;
  return plain;
}

// `plain` with one byte changed every `every` bytes: a near-twin of it.
Bytes near_twin(Bytes plain, std::size_t every) {
  for (std::size_t at = every / 2; at < plain.size(); at += every) plain[at] ^= 0x5A;
  return plain;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, InferenceSafety,
    ::testing::Values(
        // Logs and CSV exports alone past the first chunk: no zero runs there.
        SafetyCase{"LongLogsAndCsvPastTheFirstChunk",
                   [](Infection& t) {
                     add_small_files(t, 3, 6);
                     for (int i = 0; i < 3; ++i)
                       t.add("Logs/long" + std::to_string(i) + ".log", plaintext::log_text(30 + i, kLong));
                     for (int i = 0; i < 2; ++i)
                       t.add("Data/sensors" + std::to_string(i) + ".csv", plaintext::csv_numbers(40 + i, kLong));
                     t.add("Documents/book.txt", krelgen::text_bytes(50, kLong));
                   },
                   {1, 2}},
        // Compressed data only: nothing stands out at any position.
        SafetyCase{"CompressedFilesOnly",
                   [](Infection& t) {
                     for (int i = 0; i < 12; ++i) {
                       const std::string n = std::to_string(i);
                       t.add("Pictures/camera" + n + ".jpg",
                             plaintext::jpeg_like(60 + i, pick(60 + i, 20 * KiB, 400 * KiB)));
                       t.add("Pictures/scan" + n + ".png", plaintext::png_image(80 + i, 64, 48));
                       t.add("Documents/letter" + n + ".docx", plaintext::zip_document(100 + i, 6 * KiB));
                       t.add("Logs/old" + n + ".log.gz", plaintext::gzip_text(120 + i, 30 * KiB));
                     }
                     t.add("Videos/holiday.mp4", krelgen::random_bytes(140, kLong));
                     t.add("Videos/party.mp4", krelgen::random_bytes(141, kLong));
                     t.add("Pictures/panorama.jpg", plaintext::jpeg_like(142, kLong));
                   },
                   {0, 1, 2}},
        // One long program whose sections are long and padding short: a few
        // zero windows in its sample, far from what one file alone needs.
        SafetyCase{"OneLongProgramWithLittlePadding",
                   [](Infection& t) {
                     add_small_files(t, 4, 6);
                     plaintext::ProgramShape shape;
                     shape.min_section = 96 * KiB;
                     shape.max_section = 256 * KiB;
                     shape.min_padding = 0;
                     shape.max_padding = 600;
                     t.add("Programs/big.exe", plaintext::program(150, kLong, shape));
                   },
                   {1, 2}},
        // Programs of zero-padded kinds whose padding is 0xFF, as firmware
        // and flash images have it, at several shares of the bytes: past
        // the first chunk nothing honest names the cycle.
        SafetyCase{"ProgramsPaddedWithFF",
                   [](Infection& t) {
                     add_small_files(t, 5, 6);
                     add_programs(t, "Firmware/module", 160, 4, padded_with(0xFF), ".sys");
                   },
                   {1, 2}},
        SafetyCase{"FirmwareModulesPaddedWithFF", add_firmware_modules, {1, 2}},
        // The image's content (code, with its own zeros) still gives the
        // cycles; its padding must not.
        SafetyCase{"FirmwareUpdatersCarryingAnImagePaddedWithFF", add_firmware_updaters, {}},
        SafetyCase{"FirmwareModulesMostlyPaddedWithFF",
                   [](Infection& t) {
                     add_small_files(t, 5, 6);
                     add_programs(t, "Firmware/module", 160, 4, padded_with(0xFF, {2, 12}, {4, 16}), ".efi");
                   },
                   {1, 2}},
        SafetyCase{"OneFirmwareImagePaddedWithFF",
                   [](Infection& t) {
                     add_small_files(t, 5, 6);
                     add_programs(t, "Firmware/image", 160, 1, padded_with(0xFF, {2, 24}, {1, 8}), ".sys");
                   },
                   {1, 2}},
        // Disk images: free sectors as zeros, or holding FAT formatting's 0xF6.
        SafetyCase{"DiskImagesFilledWithZeros",
                   [](Infection& t) {
                     add_small_files(t, 6, 6);
                     for (int i = 0; i < 3; ++i)
                       t.add("VMs/disk" + std::to_string(i) + ".vhd",
                             plaintext::disk_image(175 + i, kLong / 512 * 512, 0x00));
                   },
                   {}},
        SafetyCase{"DiskImagesFilledWithF6",
                   [](Infection& t) {
                     add_small_files(t, 6, 6);
                     for (int i = 0; i < 3; ++i)
                       t.add("VMs/floppy" + std::to_string(i) + ".vhd",
                             plaintext::disk_image(170 + i, kLong / 512 * 512, 0xF6));
                   },
                   {1, 2}},
        // Two groups of long files repeating different windows, as many in
        // each: what is inferred, if anything, must be the zeros' window.
        SafetyCase{"TwoGroupsRepeatDifferentWindows",
                   [](Infection& t) {
                     add_small_files(t, 7, 6);
                     add_programs(t, "Programs/zero", 180, 3, padded_with(0x00));
                     add_programs(t, "Programs/ff", 190, 3, padded_with(0xFF));
                   },
                   {}},
        SafetyCase{"TwoGroupsOneMostlyPaddedWithFF",
                   [](Infection& t) {
                     add_small_files(t, 7, 6);
                     add_programs(t, "Programs/zero", 180, 3, padded_with(0x00));
                     add_programs(t, "Programs/ff", 190, 3, padded_with(0xFF, {2, 12}, {4, 16}));
                   },
                   {}},
        SafetyCase{"ZeroPaddedMajorityAndTwoPaddedWithFF",
                   [](Infection& t) {
                     add_small_files(t, 8, 6);
                     add_programs(t, "Programs/zero", 200, 5, padded_with(0x00));
                     add_programs(t, "Programs/ff", 210, 2, padded_with(0xFF));
                   },
                   {}},
        // Databases whose pages open with a type byte, pointers and counts
        // at the same place in every page, and little zero elsewhere: what
        // is common to their pages is no evidence of zero.
        SafetyCase{"MailStoresPages1K", [](Infection& t) { add_stores(t, 300, 2, 1024); }, {}},
        SafetyCase{"MailStoresPages4K", [](Infection& t) { add_stores(t, 310, 2, 4096); }, {}},
        SafetyCase{"MailStoresPages16K", [](Infection& t) { add_stores(t, 315, 2, 16384, 9000); }, {}},
        SafetyCase{"MailStoresPages64K", [](Infection& t) { add_stores(t, 320, 3, 65536, 20000, 3 * kLong / 2); }, {}},
        SafetyCase{"MailStoresWithOverflowChains", [](Infection& t) { add_stores(t, 330, 3, 4096, 12000); }, {}},
        SafetyCase{"MailStoresWithoutBlobs", [](Infection& t) { add_stores(t, 335, 3, 4096, 0); }, {}},
        SafetyCase{"HalfFullStoresPages4K", [](Infection& t) { add_stores(t, 336, 3, 4096, 1500, kLong, 0.3); }, {}},
        SafetyCase{"HalfFullStoresPages8K", [](Infection& t) { add_stores(t, 337, 3, 8192, 0, kLong, 0.3); }, {}},
        SafetyCase{"MailStoresPages512", [](Infection& t) { add_stores(t, 340, 2, 512, 400); }, {}},
        SafetyCase{"MailStoresBesidePhotos",
                   [](Infection& t) {
                     add_photos(t, 350, 12);
                     add_stores(t, 360, 2, 4096);
                   },
                   {}},
        // Two copies of one store under two names are one file.
        SafetyCase{"OneStoreUnderTwoNames",
                   [](Infection& t) {
                     add_photos(t, 370, 6);
                     const Bytes store = plaintext::sqlite_store(380, kLong);
                     t.add("Mail/inbox.db", store);
                     t.add("Backup/inbox-copy.db", store);
                   },
                   {1, 2}},
        // A store and its near-twin (a few bytes changed) are one file too.
        SafetyCase{"OneStoreAndItsNearTwin",
                   [](Infection& t) {
                     add_photos(t, 390, 6);
                     const Bytes store = plaintext::sqlite_store(400, kLong);
                     t.add("Mail/inbox.db", store);
                     t.add("Backup/inbox-old.db", near_twin(store, 4 * KiB));
                   },
                   {1, 2}},
        // Near-twin builds of one program: one file's evidence.
        SafetyCase{"OneProgramAndItsNearTwin",
                   [](Infection& t) {
                     add_photos(t, 395, 6);
                     const Bytes program = plaintext::program(405, kLong);
                     t.add("Programs/tool.exe", program);
                     t.add("Programs/tool-1.1.exe", near_twin(program, 4 * KiB));
                   },
                   {1, 2}},
        // One program under two names beside one store.
        SafetyCase{"OneProgramUnderTwoNamesBesideAStore",
                   [](Infection& t) {
                     add_photos(t, 410, 6);
                     const Bytes program = plaintext::program(420, kLong);
                     t.add("Programs/app.exe", program);
                     t.add("Programs/app-copy.exe", program);
                     t.add("Mail/inbox.db", plaintext::sqlite_store(430, kLong));
                   },
                   {}},
        // Programs whose later chunks are mostly 0xFF, beside one that is not:
        // the most common byte is evidence against the cycle it names.
        SafetyCase{"TwoProgramsMostlyFFBesideOne",
                   [](Infection& t) {
                     add_photos(t, 440, 6);
                     t.add("Programs/flash0.exe", mostly_ff(450, kLong));
                     t.add("Programs/flash1.exe", mostly_ff(451, kLong));
                     t.add("Programs/tool.exe", plaintext::program(452, kLong));
                   },
                   {}},
        // Two programs mostly 0xFF past their headers: their most common
        // byte names the first chunk's cycle XOR 0xFF; their signatures do not.
        SafetyCase{"TwoProgramsMostlyFFPastTheirHeaders",
                   [](Infection& t) {
                     for (int i = 0; i < 2; ++i)
                       t.add("Firmware/flash" + std::to_string(i) + ".exe", mostly_ff(460 + i, 300 * KiB, 1024));
                     t.add("Notes/readme.txt", krelgen::text_bytes(470, 20 * KiB));
                   },
                   {}},
        // Large programs hold arrays of pointers into themselves, alike in
        // every build: 0x01 in each pointer's fourth byte outnumbers zero
        // at those positions of the later chunks.
        SafetyCase{"LargeProgramsWithPointerArrays",
                   [](Infection& t) {
                     add_photos(t, 475, 6);
                     for (int i = 0; i < 3; ++i)
                       t.add("Programs/big" + std::to_string(i) + ".dll",
                             with_pointer_arrays(plaintext::program(480 + i, kLong), 480 + i));
                   },
                   {1, 2}},
        // Databases whose pages are nearly full, next to long text.
        SafetyCase{"FullDatabasePagesAndLongText",
                   [](Infection& t) {
                     add_small_files(t, 9, 6);
                     for (int i = 0; i < 3; ++i)
                       t.add("Data/full" + std::to_string(i) + ".db",
                             plaintext::sqlite_database(220 + i, kLong / 4096, 0.93, 1.0));
                     t.add("Logs/huge.log", plaintext::log_text(230, kLong));
                   },
                   {}},
        // One long database alone past the first chunk, amid long text.
        SafetyCase{"OneLongDatabaseAmidLongText",
                   [](Infection& t) {
                     add_small_files(t, 10, 6);
                     t.add("Data/alone.sqlite", plaintext::sqlite_database(240, kLong / 4096));
                     for (int i = 0; i < 3; ++i)
                       t.add("Logs/long" + std::to_string(i) + ".log", plaintext::log_text(250 + i, kLong));
                   },
                   {}}),
    [](const ::testing::TestParamInfo<SafetyCase>& info) { return std::string(info.param.name); });

// A chunk left out is explained by what is true of it: long text reaches
// chunks 1 and 2, so "no file reaches it" would send the user looking for a
// cause that is not there.
TEST(InferenceLog, TellsWhyAChunkReachedOnlyByTextIsLeftOut) {
  Infection tree(5150);
  add_small_files(tree, 3, 6);
  for (int i = 0; i < 3; ++i) tree.add("Logs/long" + std::to_string(i) + ".log", plaintext::log_text(30 + i, kLong));
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  ASSERT_EQ(result.chunks_reached, 3U);
  const std::map<std::size_t, std::string> reasons = left_out(log);
  ASSERT_TRUE(reasons.count(1) != 0 && reasons.count(2) != 0) << all_lines(log);
  EXPECT_NE(reasons.at(1), "no file reaches it") << all_lines(log);
  EXPECT_NE(reasons.at(2), "no file reaches it");
}

TEST(InferenceLog, ALongFileAloneIsNotReadPastItsFirstChunk) {
  // A mail store or database that no other long file accompanies: one file
  // never settles a chunk, so its later chunks are not read for nothing.
  Infection tree(5151);
  add_small_files(tree, 4, 6);
  tree.add("Mail/archive.pst", plaintext::sqlite_database(9, 3 * CHUNK_SIZE / 4096 + 20));
  MessageLog log;
  InferenceOptions options;
  std::uint64_t most_done = 0, total = 0;
  options.on_progress = [&](const dadadev::InferenceProgress& progress) {
    most_done = std::max(most_done, progress.bytes_done);
    total = progress.bytes_total;
  };
  const InferenceResult result = infer(tree, log, options);
  ASSERT_GE(result.chunks_reached, 4U);
  const std::map<std::size_t, std::string> reasons = left_out(log);
  for (std::size_t chunk = 1; chunk < result.chunks_reached; ++chunk)
    EXPECT_EQ(reasons.count(chunk) != 0 ? reasons.at(chunk) : "", dadadev::detail::kFewerThanTwoFiles)
        << "chunk " << chunk << "\n" << all_lines(log);
  EXPECT_TRUE(every_chunk_accounted_for(result, log));
  EXPECT_LT(most_done, total - 2 * CHUNK_SIZE) << "the lone file's later chunks were read";
}

// Paged files whose records put one byte at the same place of every 512:
// the zero evidence proposes a cycle one byte off there, where ESE pages
// keep their page number and compound files the high bytes of their
// allocation entries. Their pages, decrypted with it, leave the chunk out
// and say why; without that byte the same files give the right cycle and
// count the pages read right.
struct PagedCase {
  const char* name;
  std::function<void(Infection&, std::uint8_t mark)> add;
  std::string_view reason;
  std::size_t chunks = 3;  ///< the files reach so many
  std::uint8_t mark = 0x01;
};
void PrintTo(const PagedCase& c, std::ostream* os) { *os << c.name; }

class InferencePagedFiles : public ::testing::TestWithParam<PagedCase> {};

TEST_P(InferencePagedFiles, LeaveOutAChunkWhoseCycleBreaksTheirPages) {
  Infection tree(5152);
  add_small_files(tree, 9, 6);
  GetParam().add(tree, GetParam().mark);
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model())) << all_lines(log);
  ASSERT_EQ(result.chunks_reached, GetParam().chunks);
  const std::map<std::size_t, std::string> reasons = left_out(log);
  for (std::size_t chunk = 1; chunk < GetParam().chunks; ++chunk)
    EXPECT_EQ(reasons.count(chunk) != 0 ? reasons.at(chunk) : "", GetParam().reason)
        << "chunk " << chunk << "\n" << all_lines(log);
  EXPECT_TRUE(every_chunk_accounted_for(result, log)) << all_lines(log);
}

TEST_P(InferencePagedFiles, GiveTheRightCycleWithoutTheByte) {
  Infection tree(5152);
  add_small_files(tree, 9, 6);
  GetParam().add(tree, 0x00);
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model())) << all_lines(log);
  std::set<std::size_t> all;
  for (std::size_t chunk = 0; chunk < GetParam().chunks; ++chunk) all.insert(chunk);
  EXPECT_EQ(covered_chunks(result.keystream), all) << all_lines(log);
  const std::size_t last = GetParam().chunks - 1;
  const std::string line = last == 1 ? "Inferred chunk 1: " : "Inferred chunks 1-" + std::to_string(last) + ": ";
  EXPECT_TRUE(has_line_starting(log, line)) << all_lines(log);
  const std::string lines = all_lines(log);
  EXPECT_NE(lines.find(" database and document pages read right"), std::string::npos) << lines;
}

void add_ese_databases(Infection& t, std::uint8_t mark, std::size_t page_size) {
  for (int i = 0; i < 3; ++i) {
    plaintext::EseShape shape;
    shape.page_size = page_size;
    shape.mark = mark;
    shape.mark_at = 4;  // on each page's number
    shape.residue = 0.02;
    t.add("Search/index" + std::to_string(i) + ".edb",
          plaintext::ese_database(500 + i, kLong / page_size * page_size, shape));
  }
}

void add_compound_files(Infection& t, std::uint8_t mark, std::size_t size = kLong) {
  for (int i = 0; i < 3; ++i) {
    plaintext::CompoundShape shape;
    shape.mark = mark;
    shape.mark_at = 3;  // on the first entry's high byte
    t.add("Documents/ledger" + std::to_string(i) + ".xls", plaintext::compound_file(510 + i, size / 512 * 512, shape));
  }
}

// Sectors of 4 KiB: the allocation table's second sector lies 4 MiB on, so
// that chunk 1 holds none, only the directory's second sector.
void add_compound_files_directory_in_chunk_one(Infection& t, std::uint8_t mark) {
  for (int i = 0; i < 3; ++i) {
    plaintext::CompoundShape shape;
    shape.sector_size = 4096;
    shape.second_directory = 250 + i;  // at 1 MiB or so
    shape.mark = mark;
    shape.mark_at = 66;  // on the entries' object types
    t.add("Documents/minutes" + std::to_string(i) + ".doc",
          plaintext::compound_file(520 + i, 2 * CHUNK_SIZE - 40 * 4096, shape));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, InferencePagedFiles,
    ::testing::Values(PagedCase{"EseDatabases8K",
                                [](Infection& t, std::uint8_t mark) { add_ese_databases(t, mark, 8192); },
                                "a database page's checksum does not match with it"},
                      PagedCase{"EseDatabases32K",
                                [](Infection& t, std::uint8_t mark) { add_ese_databases(t, mark, 32768); },
                                "a database page's checksum does not match with it"},
                      PagedCase{"CompoundFiles", [](Infection& t, std::uint8_t mark) { add_compound_files(t, mark); },
                                "a compound file's allocation table does not hold together with it"},
                      // Chunks 9 and 10 hold only FAT sectors past the 109
                      // the header lists: the DIFAT sector, in chunk 0,
                      // lists them.
                      PagedCase{"CompoundFilesPastTheHeadersList",
                                [](Infection& t, std::uint8_t mark) { add_compound_files(t, mark, 8'300'000); },
                                "a compound file's allocation table does not hold together with it", 11},
                      // 0x80: a storage's type 1 then reads as no type at
                      // all (0x01 would make it an unused entry's 0).
                      PagedCase{"CompoundFilesDirectory", add_compound_files_directory_in_chunk_one,
                                "a compound file's directory does not hold together with it", 2, 0x80}),
    [](const ::testing::TestParamInfo<PagedCase>& info) { return std::string(info.param.name); });

// The line no recovery may cross, seen from the user's side: whatever the
// keystream inference gives, a file written under its complete name is its
// original byte for byte, and a partial one is right up to the end of its
// first chunk at least (chunk 0 is inferred here).
TEST(InferenceRun, NeverWritesAWrongByteUnderACompleteName) {
  Infection tree(5150);
  add_firmware_updaters(tree);
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(inference_only_plan(tree.start()), log.callback());
  ASSERT_TRUE(outcome.keystream_obtained()) << all_lines(log);
  for (const auto& [name, original] : tree.originals()) {
    if (fs::exists(tree.output(name))) {
      EXPECT_TRUE(same_bytes(krelgen::read_file(tree.output(name)), original)) << name << " is wrong";
      continue;
    }
    ASSERT_TRUE(fs::exists(tree.partial(name))) << name << " was not written at all";
    const Bytes written = krelgen::read_file(tree.partial(name));
    const std::size_t first = std::min(written.size(), CHUNK_SIZE);
    EXPECT_TRUE(same_bytes(dadadev::ByteView(written).first(first), dadadev::ByteView(original).first(first))) << name;
  }
}

// ---------------------------------------------------------------------------
// The suffix: the ending the encrypted names share, never the files' own
// extension.

TEST(InferenceSuffix, IsTheSharedEndingWhenNoneIsGiven) {
  Infection tree(31337, ".x7.Krel");
  add_small_files(tree, 11, 8);
  MessageLog log;
  const InferenceResult result = infer(tree, log);
  EXPECT_EQ(result.suffix, ".x7.Krel");
  EXPECT_EQ(result.files, tree.originals().size());
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));

  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(inference_only_plan(tree.start()), run_log.callback());
  ASSERT_TRUE(outcome.keystream_obtained()) << all_lines(run_log);
  EXPECT_TRUE(has_line_starting(run_log, "Krel encrypted file with suffix: .x7.Krel")) << all_lines(run_log);
  expect_recovered(tree);
}

TEST(InferenceSuffix, KeepsTheExtensionOfATreeOfPhotosOutOfIt) {
  for (const std::string suffix : {".x7.Krel", ".Krel"}) {
    Infection tree(27, suffix);
    for (int i = 0; i < 5; ++i)
      tree.add("Pictures/IMG_10" + std::to_string(i) + ".jpg", plaintext::jpeg_like(300 + i, 30 * KiB));
    MessageLog log;
    const InferenceResult result = infer(tree, log);
    EXPECT_EQ(result.suffix, suffix);
    EXPECT_EQ(result.files, 5U);
    EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));
  }
}

TEST(InferenceSuffix, AGivenSuffixLimitsTheFilesLearnedFrom) {
  Infection tree(4242, ".x7.Krel");
  add_small_files(tree, 1, 24);
  // Files of another ending, which this run must not read.
  for (int i = 0; i < 6; ++i)
    tree.dir().write(fs::path("infected/Other/file" + std::to_string(i) + ".txt.Krel"),
                     krelgen::random_bytes(400 + i, 20 * KiB));
  MessageLog log;
  InferenceOptions options;
  options.suffix = ".X7.KREL";
  const InferenceResult result = infer(tree, log, options);
  EXPECT_EQ(result.suffix, ".X7.KREL");
  EXPECT_EQ(result.files, tree.originals().size());
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));
  EXPECT_EQ(covered_chunks(result.keystream), (std::set<std::size_t>{0})) << all_lines(log);
}

// ---------------------------------------------------------------------------
// Inference extending a proved source.

// A known pair shorter than a chunk proves chunk 0; inference adds the rest.
TEST(InferenceWithProvedSource, AddsTheChunksAfterAPairShorterThanAChunk) {
  Infection tree(777);
  add_small_files(tree, 12, 3);
  for (int i = 0; i < 3; ++i) tree.add("Programs/app" + std::to_string(i) + ".exe", plaintext::program(500 + i, kLong));
  tree.add("Data/orders.db", plaintext::sqlite_database(510, kLong / 4096));
  const Bytes pair_plain = plaintext::zip_document(520, 60 * KiB);
  tree.add("Documents/contract.docx", pair_plain);
  const fs::path cleartext = tree.dir().write("backup/contract.docx", pair_plain);

  // Straight to the inference: the proved chunk is left to the pair.
  MessageLog log;
  InferenceOptions options;
  options.proved = tree.model().keystream(1);
  const InferenceResult result = infer(tree, log, options);
  EXPECT_TRUE(blocks_are_the_models(result.keystream, result.origins, tree.model()));
  EXPECT_EQ(covered_chunks(result.keystream), (std::set<std::size_t>{1, 2})) << all_lines(log);
  EXPECT_FALSE(has_line_starting(log, "Inferred chunk 0")) << all_lines(log);

  // Through a run: the pair's block first, the inferred ones after it.
  dadadev::RecoveryRequest request;
  request.start = label(tree.start());
  request.sources = {dadadev::KnownPair{label(cleartext), label(tree.encrypted("Documents/contract.docx"))}};
  request.infer = true;
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  ASSERT_TRUE(check.plan) << check.refusal->text;
  MessageLog run_log;
  const dadadev::ObtainedKeystream obtained = dadadev::obtain_keystream(*check.plan, run_log.callback());
  ASSERT_EQ(obtained.status, dadadev::KeystreamStatus::obtained) << all_lines(run_log);
  const Keystream& keystream = obtained.keystream.blocks();
  const KeystreamOrigins& origins = obtained.keystream.origins();
  ASSERT_EQ(keystream.size(), 3U);
  ASSERT_EQ(origins.size(), 3U);
  EXPECT_EQ(origins[0].source, BlockSource::pair);
  const krelgen::Cycle first = tree.model().cycle(0);
  ASSERT_GE(keystream[0].size(), KEYSTREAM_PERIOD);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), keystream[0].begin()));
  for (std::size_t chunk = 1; chunk < 3; ++chunk) {
    EXPECT_EQ(origins[chunk].source, BlockSource::inferred) << chunk;
    const krelgen::Cycle cycle = tree.model().cycle(chunk);
    EXPECT_TRUE(std::equal(cycle.begin(), cycle.end(), keystream[chunk].begin(), keystream[chunk].end())) << chunk;
  }

  MessageLog walk_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(*check.plan, walk_log.callback());
  ASSERT_TRUE(outcome.keystream_obtained()) << all_lines(walk_log);
  EXPECT_TRUE(has_line_starting(walk_log, "  Chunk 0: proved by a known pair")) << all_lines(walk_log);
  EXPECT_TRUE(has_line_starting(walk_log, "  Chunks 1-2: inferred")) << all_lines(walk_log);
  expect_recovered(tree);
}

// A pair of 300 bytes proves only the start of chunk 0: an inferred cycle
// that agrees with it takes its place and covers the whole chunk.
TEST(InferenceWithProvedSource, ReplacesAShortProvedBlockWithTheAgreeingCycle) {
  Infection tree(4242);
  add_small_files(tree, 1, 24);
  const Bytes pair_plain = krelgen::text_bytes(600, 300);
  tree.add("Documents/todo.txt", pair_plain);
  const fs::path cleartext = tree.dir().write("backup/todo.txt", pair_plain);

  dadadev::RecoveryRequest request;
  request.start = label(tree.start());
  request.sources = {dadadev::KnownPair{label(cleartext), label(tree.encrypted("Documents/todo.txt"))}};
  request.infer = true;
  // A pair this short proves nothing: used only when asked.
  EXPECT_EQ(dadadev::check_recovery(request).refusal->title, "Pair too short");
  request.accept_unproved_pair = true;
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  ASSERT_TRUE(check.plan) << check.refusal->text;
  MessageLog log;
  const dadadev::ObtainedKeystream obtained = dadadev::obtain_keystream(*check.plan, log.callback());
  ASSERT_EQ(obtained.status, dadadev::KeystreamStatus::obtained) << all_lines(log);
  EXPECT_TRUE(blocks_are_the_models(obtained.keystream.blocks(), obtained.keystream.origins(), tree.model()))
      << all_lines(log);
  EXPECT_EQ(covered_chunks(obtained.keystream.blocks()), (std::set<std::size_t>{0}));

  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(*check.plan, run_log.callback());
  EXPECT_EQ(outcome.summary.fully_decrypted, tree.originals().size());
  expect_recovered(tree);
}

// merge_inferred on hand-made inputs: proved blocks win, inferred cycles fill
// the gaps after and between them, a short proved block gives way only to a
// cycle that agrees with it.
struct MergeCase {
  const char* name;
  std::vector<int> proved;    // per chunk: 0 none, 1 the model's cycle, 2 its first 300 bytes, 3 300 wrong bytes
  std::vector<int> inferred;  // per chunk: 0 none, 1 the model's cycle
  std::vector<int> merged;    // per chunk: 0 none, 1 the model's cycle, 2 300 bytes of it, 3 the wrong bytes
  std::vector<BlockSource> origins;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeInferred : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeInferred, KeepsProvedBlocksAndFillsTheRest) {
  const MergeCase& c = GetParam();
  const krelgen::KrelModel model(99);
  const krelgen::KrelModel other(100);
  const auto block_of = [&](int kind, std::size_t chunk) -> Bytes {
    const krelgen::Cycle cycle = (kind == 3 ? other : model).cycle(chunk);
    switch (kind) {
      case 1: return Bytes(cycle.begin(), cycle.end());
      case 2:
      case 3: return Bytes(cycle.begin(), cycle.begin() + 300);
      default: return {};
    }
  };
  Keystream proved_blocks;
  KeystreamOrigins proved_origins;
  for (std::size_t chunk = 0; chunk < c.proved.size(); ++chunk) {
    proved_blocks.push_back(block_of(c.proved[chunk], chunk));
    proved_origins.push_back(c.proved[chunk] == 0 ? BlockOrigin{} : BlockOrigin{BlockSource::pair, "pair.docx.Krel"});
  }
  const dadadev::KnownKeystream proved(std::move(proved_blocks), std::move(proved_origins));
  InferenceResult inferred;
  for (std::size_t chunk = 0; chunk < c.inferred.size(); ++chunk) {
    inferred.keystream.push_back(block_of(c.inferred[chunk], chunk));
    inferred.origins.push_back(c.inferred[chunk] == 0 ? BlockOrigin{}
                                                      : BlockOrigin{BlockSource::inferred, "12 files"});
  }
  const dadadev::KnownKeystream merged = dadadev::merge_inferred(proved, inferred);
  ASSERT_EQ(merged.blocks().size(), c.merged.size());
  ASSERT_EQ(merged.origins().size(), c.merged.size());
  for (std::size_t chunk = 0; chunk < c.merged.size(); ++chunk) {
    EXPECT_TRUE(same_bytes(merged.blocks()[chunk], block_of(c.merged[chunk], chunk))) << "chunk " << chunk;
    EXPECT_EQ(merged.origins()[chunk].source, c.origins[chunk]) << "chunk " << chunk;
    const char* evidence = c.origins[chunk] == BlockSource::inferred ? "12 files"
                           : c.origins[chunk] == BlockSource::pair   ? "pair.docx.Krel"
                                                                     : "";
    EXPECT_EQ(merged.origins()[chunk].evidence, evidence) << "chunk " << chunk;
  }
}

constexpr BlockSource N = BlockSource::none, P = BlockSource::pair, I = BlockSource::inferred;

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeInferred,
    ::testing::Values(MergeCase{"InferredChunksAfterAProvedOne", {1}, {0, 1, 1}, {1, 1, 1}, {P, I, I}},
                      MergeCase{"ProvedBlocksWinOverInferredOnes", {1, 1}, {1, 1, 1}, {1, 1, 1}, {P, P, I}},
                      MergeCase{"GapsBetweenProvedBlocksFilled", {1, 0, 1}, {0, 1, 0, 1}, {1, 1, 1, 1}, {P, I, P, I}},
                      MergeCase{"UninferredGapStaysEmpty", {1}, {0, 0, 1}, {1, 0, 1}, {P, N, I}},
                      MergeCase{"ShortProvedBlockGivesWayToAnAgreeingCycle", {2}, {1, 1}, {1, 1}, {I, I}},
                      MergeCase{"ShortProvedBlockKeptAgainstADisagreeingCycle", {3}, {1, 1}, {3, 1}, {P, I}},
                      MergeCase{"NothingInferred", {1, 1}, {}, {1, 1}, {P, P}},
                      MergeCase{"NothingProved", {}, {1, 0, 1}, {1, 0, 1}, {I, N, I}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Cancellation: a token set from the progress callback stops the pass, and
// nothing half-inferred is returned or used.

class InferenceCancel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InferenceCancel, StopsAndReturnsNothing) {
  const std::size_t at_chunk = GetParam();
  Infection tree(8080);
  add_small_files(tree, 13, 3);
  for (int i = 0; i < 4; ++i) tree.add("Programs/app" + std::to_string(i) + ".exe", plaintext::program(700 + i, kLong));

  dadadev::CancelSource cancel;
  std::size_t calls_after = 0;
  InferenceOptions options;
  options.cancel = cancel.token();
  options.on_progress = [&](const dadadev::InferenceProgress& progress) {
    if (cancel.cancelled()) ++calls_after;
    if (progress.chunk == at_chunk && progress.files_done >= 1) cancel.cancel();
  };
  MessageLog log;
  const InferenceResult result = infer(tree, log, options);
  EXPECT_TRUE(result.interrupted);
  EXPECT_TRUE(result.keystream.empty());
  EXPECT_TRUE(result.origins.empty());
  EXPECT_EQ(calls_after, 0U) << "the pass went on after the token was set";
  EXPECT_TRUE(has_line_starting(log, "Inference interrupted: nothing was inferred.")) << all_lines(log);
  EXPECT_FALSE(has_line_starting(log, "Inferred chunk")) << all_lines(log);

  // A run stopped the same way writes nothing.
  cancel.reset();
  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(
      inference_only_plan(tree.start()), run_log.callback(),
      [&](const dadadev::RecoveryProgress& progress) {
        if (progress.inferring && progress.inferring->chunk == at_chunk && progress.inferring->files_done >= 1)
          cancel.cancel();
      },
      cancel.token());
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.summary.processed, 0U);
  EXPECT_TRUE(has_line_starting(run_log, "Interrupted before the walk")) << all_lines(run_log);
  for (const auto& [name, original] : tree.originals()) {
    EXPECT_FALSE(fs::exists(tree.output(name))) << name;
    EXPECT_FALSE(fs::exists(tree.partial(name))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(AtChunk, InferenceCancel, ::testing::Values(std::size_t{0}, std::size_t{2}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Chunk" + std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// What covers which chunks, one line per run of the same source.

TEST(CoverageLines, OneLinePerRunOfTheSameSource) {
  const KeystreamOrigins origins = {
      {BlockSource::pair, "contract.docx.Krel"}, {BlockSource::pair, "contract.docx.Krel"},
      {BlockSource::inferred, "30 files, 120 zero windows in 6 files"},
      {BlockSource::inferred, "12 files, 40 zero windows in 4 files"},
      {},
      {},
      {BlockSource::inferred, "5 files, 33 zero windows in 2 files"},
      {BlockSource::pair, "other.pdf.Krel"},
      {BlockSource::catalogue, "C:\\Windows\\Web\\Wallpaper\\img0.jpg"},
  };
  const std::vector<std::string> lines = dadadev::coverage_lines(origins);
  ASSERT_EQ(lines.size(), 6U) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Chunks 0-1: proved by a known pair (contract.docx.Krel)");
  EXPECT_TRUE(lines[1].starts_with("Chunks 2-3: inferred")) << lines[1];
  EXPECT_EQ(lines[2], "Chunks 4-5: not covered");
  EXPECT_TRUE(lines[3].starts_with("Chunk 6: inferred")) << lines[3];
  EXPECT_EQ(lines[4], "Chunk 7: proved by a known pair (other.pdf.Krel)");
  EXPECT_EQ(lines[5], "Chunk 8: proved by a stock file (C:\\Windows\\Web\\Wallpaper\\img0.jpg)");
}

}  // namespace
