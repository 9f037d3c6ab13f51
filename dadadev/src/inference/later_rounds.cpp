#include "later_rounds.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "chunk_reads.hpp"
#include "chunk_sample.hpp"
#include "input_file.hpp"
#include "paged_reads.hpp"

namespace dadadev::detail {

namespace {

// The first step of a later chunk's sample reads about this many bytes over
// all files, and at least one slice of each.
constexpr std::size_t kFirstStepBudget = 1024 * 1024;

}  // namespace

LaterRounds::LaterRounds(const InferenceOptions& options, LongFiles& long_files, ChecksumJury& jury,
                         ChunkDecider& decider, DecisionLedger& ledger, PassProgress& progress, bool first_known)
    : options_(options),
      long_files_(long_files),
      jury_(jury),
      decider_(decider),
      ledger_(ledger),
      progress_(progress),
      first_known_(first_known) {}

bool LaterRounds::round(std::size_t chunk) {
  progress_.chunk = chunk;
  progress_.files_done = 0;
  const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
  const bool proved = decider_.known(chunk);
  if (!evidence_)
    evidence_ = std::make_unique<ChunkEvidence>(chunk);
  else
    evidence_->reset(chunk);
  ChunkEvidence& evidence = *evidence_;
  pages_.clear();
  // The files learnt from, with their ranks, when their chunk was sampled.
  std::vector<std::pair<LongFile*, std::uint64_t>> sampled;
  // The first step reads fewer slices of each file when many files reach
  // the chunk: their statistics settle it as well.
  std::size_t learners = 0;
  for (const LongFile& long_file : long_files_.files()) {
    if (long_file.size <= begin) break;
    if (long_file.kind == FileKind::zero_padded) ++learners;
  }
  const std::size_t first_slices =
      std::clamp<std::size_t>(kFirstStepBudget / (std::max<std::size_t>(learners, 1) * kSliceSize), 1, kSlices);
  Bytes buffer;
  for (LongFile& long_file : long_files_.files()) {
    if (long_file.size <= begin) break;  // sorted longest first
    // Later chunks learn from zero-padded kinds only; others are read only
    // when kept for their checksums.
    // One file alone never settles a chunk: it is not read for that.
    const bool learn = !proved && long_file.kind == FileKind::zero_padded && learners >= 2;
    if (!learn && long_file.kept == SIZE_MAX) continue;
    if (options_.cancel.cancelled()) return false;
    try {
      std::unique_ptr<InputFile> scratch;
      InputFile& file = long_files_.open(long_file, scratch);
      const bool keep = long_file.kept != SIZE_MAX;
      const std::uint64_t size = std::min(long_file.size, file.size());
      std::vector<ChunkSlice> slices = read_chunk(file, size, chunk, keep, first_slices, buffer);
      if (learn) {
        follow_compound_tables(long_file, file, decider_.decided(), chunk);
        keep_pages(file, size, slices, chunk, long_file.layout, pages_);
        const std::uint64_t rank = evidence.add_file(without_page_heads(slices, chunk, long_file.layout), long_file.kind);
        if (!keep && chunk_length(size, chunk) > kReadWhole) sampled.emplace_back(&long_file, rank);
      }
      if (keep && !slices.empty()) jury_.extend(long_file.kept, begin, slices.front().bytes);
      progress_.bytes_done += std::min<std::uint64_t>(long_file.size - begin, CHUNK_SIZE);
    } catch (const std::system_error&) {
      // Reported by the walk.
    }
    ++progress_.files_done;
    progress_.report();
  }
  if (proved) return true;
  bool by_chance = decider_.decide(evidence, chunk, pages_);
  if (evidence.files() == 0) {
    ledger_.last().reason =
        learners == 1   ? std::string(kFewerThanTwoFiles)
        : first_known_ ? "no program, library, database or disk image padded with zeros reaches it"
                       : "the first chunk is not known, so the files' types are not either";
    return true;
  }
  // Chance rather than the data may have spoken: more of the same files'
  // bytes of this chunk, never read yet, decide again.
  for (int step = 1; step < kSampleSteps && !sampled.empty(); ++step) {
    if (!by_chance) return true;
    ledger_.withdraw_last();
    for (const auto& [long_file, rank] : sampled) {
      if (options_.cancel.cancelled()) return false;
      try {
        std::unique_ptr<InputFile> scratch;
        InputFile& file = long_files_.open(*long_file, scratch);
        const std::size_t length = chunk_length(std::min(long_file->size, file.size()), chunk);
        if (length > kReadWhole)
          evidence.add_more(without_page_heads(read_ranges(file, chunk, sample_step(length, step, first_slices), buffer),
                                               chunk, long_file->layout),
                            rank);
      } catch (const std::system_error&) {
      }
    }
    by_chance = decider_.decide(evidence, chunk, pages_);
  }
  return true;
}

}  // namespace dadadev::detail
