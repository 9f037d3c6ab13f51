#include "dadadev/inference.hpp"

#include <algorithm>
#include <string_view>

#include "candidate_files.hpp"
#include "checksum_jury.hpp"
#include "chunk_decider.hpp"
#include "dadadev/path_text.hpp"
#include "decision_ledger.hpp"
#include "first_pass.hpp"
#include "inference_listing.hpp"
#include "later_rounds.hpp"
#include "listed_tree.hpp"
#include "log_forwarder.hpp"
#include "long_files.hpp"
#include "pass_progress.hpp"
#include "text.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::chunk_range;
using detail::concat;

// The pass over the tree: the files listed, their first chunks read, the
// first chunk decided, then each later chunk in turn; the ledger's lines
// logged at the end.
class Inference {
 public:
  Inference(const fs::path& start, const InferenceOptions& options, const LogCallback& log_callback)
      : start_(start), options_(options), log_msg_(log_callback) {}
  // Over a listing of the start folder made already.
  Inference(const detail::TreeListing& listing, const InferenceOptions& options, const LogCallback& log_callback)
      : start_(listing.start()), options_(options), log_msg_(log_callback), listing_(&listing) {}

  InferenceResult run() {
    InferenceResult result;
    const detail::TreeListing& listing = files_listed();
    const detail::CandidateCount count = detail::count_candidate_files(listing, options_.suffix);
    // The walk names each such folder; the inference learns nothing there.
    if (count.unlisted_folders > 0)
      log_msg_(concat("Inference: ", std::to_string(count.unlisted_folders),
                      count.unlisted_folders == 1
                          ? " folder below the start folder cannot be listed; nothing in it is read."
                          : " folders below the start folder cannot be listed; nothing in them is read."));
    if (count.suffix.empty()) {
      log_msg_("Inference: no encrypted file found below the start folder.");
      return result;
    }
    result.suffix = path_to_utf8(fs::path(count.suffix));
    log_msg_(concat("Inferring the keystream from ", std::to_string(count.files),
                    count.files == 1 ? " encrypted file..." : " encrypted files..."));

    detail::PassProgress progress(options_.on_progress);
    progress.files_total = count.files;
    progress.bytes_total = count.bytes;
    detail::ChecksumJury jury;
    detail::DecisionLedger ledger;
    detail::ChunkDecider decider(options_.proved, jury, ledger);
    detail::LongFiles long_files;
    detail::FirstPass first(options_, decider, jury, long_files, progress);
    if (!first.run(listing, count.suffix)) return stop(result, first.examined());
    if (!decider.known(0)) decider.decide(first.evidence(), 0, {});
    long_files.classify(decider.decided());
    long_files.order_for_rounds();
    detail::LaterRounds later(options_, long_files, jury, decider, ledger, progress, decider.known(0));
    for (std::size_t chunk = 1; chunk < first.chunks_reached(); ++chunk) {
      const bool done = later.round(chunk);
      long_files.close_ended(chunk);
      if (!done) return stop(result, first.examined());
    }

    result.files = first.examined();
    result.chunks_reached = first.chunks_reached();
    ledger.fill(result);
    for (const std::string& line : ledger.lines()) log_msg_(line);
    return result;
  }

 private:
  // The run's listing when it holds every file looked for; else one made here.
  const detail::TreeListing& files_listed() {
    const detail::NativeString given =
        options_.suffix.empty() ? detail::NativeString() : detail::native_suffix(options_.suffix);
    if (!listing_ || !detail::serves(*listing_, given)) {
      own_listing_ = detail::list_encrypted_files(start_, given);
      listing_ = &*own_listing_;
    }
    return *listing_;
  }

  InferenceResult& stop(InferenceResult& result, std::uint64_t examined) {
    result.interrupted = true;
    result.files = examined;
    log_msg_("Inference interrupted: nothing was inferred.");
    return result;
  }

  fs::path start_;
  const InferenceOptions& options_;
  detail::LogForwarder log_msg_;
  const detail::TreeListing* listing_ = nullptr;    ///< of the start folder: the files learnt from
  std::optional<detail::TreeListing> own_listing_;  ///< made here when none serves
};

std::string_view source_words(BlockSource source) {
  switch (source) {
    case BlockSource::pair: return "proved by a known pair";
    case BlockSource::catalogue: return "proved by a stock file";
    case BlockSource::inferred: return "inferred from the encrypted files";
    case BlockSource::none: break;
  }
  return "not covered";
}

}  // namespace

InferenceResult infer_keystream(const fs::path& start, const InferenceOptions& options,
                                const LogCallback& log_callback) {
  return Inference(start, options, log_callback).run();
}

InferenceResult detail::infer_keystream(const TreeListing& listing, const InferenceOptions& options,
                                        const LogCallback& log_callback) {
  return Inference(listing, options, log_callback).run();
}

KnownKeystream merge_inferred(const KnownKeystream& proved, const InferenceResult& inferred) {
  Keystream blocks = proved.blocks();
  KeystreamOrigins origins = proved.origins();
  const std::size_t count = std::max(blocks.size(), inferred.keystream.size());
  blocks.resize(count);
  origins.resize(count);
  for (std::size_t chunk = 0; chunk < inferred.keystream.size(); ++chunk) {
    const Bytes& cycle = inferred.keystream[chunk];
    if (!covers_whole_chunk(cycle.size())) continue;
    Bytes& block = blocks[chunk];
    if (covers_whole_chunk(block.size())) continue;  // proved blocks win
    // A short proved block gives way only to a cycle that agrees with it.
    if (!std::equal(block.begin(), block.end(), cycle.begin())) continue;
    block = cycle;
    origins[chunk] = inferred.origins[chunk];
  }
  // No trailing empty blocks.
  while (!blocks.empty() && blocks.back().empty()) {
    blocks.pop_back();
    origins.pop_back();
  }
  return KnownKeystream(std::move(blocks), std::move(origins),
                        proved.suffix().empty() ? inferred.suffix : proved.suffix());
}

std::vector<std::string> coverage_lines(const KeystreamOrigins& origins) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < origins.size()) {
    std::size_t j = i;
    // A pair's block kept unproved is told apart from inferred ones.
    const bool unproved = is_unproved_pair(origins[i]);
    // Cycles from picture structure are told apart from the other inferred ones.
    const bool picture = is_picture_inferred(origins[i]);
    const bool inferred = origins[i].source == BlockSource::inferred && !unproved;
    while (j + 1 < origins.size() && origins[j + 1].source == origins[i].source &&
           is_unproved_pair(origins[j + 1]) == unproved && is_picture_inferred(origins[j + 1]) == picture &&
           (inferred || origins[j + 1].evidence == origins[i].evidence))
      ++j;
    std::string line = concat(i == j ? "Chunk " : "Chunks ", chunk_range(i, j), ": ",
                              unproved  ? std::string_view("not proved")
                              : picture ? std::string_view("inferred from picture structure")
                                        : source_words(origins[i].source));
    if (unproved)
      line += concat(" (", std::string_view(origins[i].evidence).substr(UNPROVED_PAIR_EVIDENCE.size()), ")");
    else if (!inferred && !origins[i].evidence.empty())
      line += concat(" (", origins[i].evidence, ")");
    lines.push_back(std::move(line));
    i = j + 1;
  }
  return lines;
}

}  // namespace dadadev
