#pragma once
// Every chunk the inference decided, accepted or left out and why: the
// inferred blocks with their evidence for the keystream, and the log's
// lines, one per run of inferred chunks and one per reason chunks were left
// out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "chunk_evidence.hpp"
#include "dadadev/inference.hpp"

namespace dadadev::detail {

struct ChunkRecord {
  std::size_t chunk = 0;
  bool accepted = false;
  std::string reason;  ///< left out: why
  /// Accepted: its cycle and what backs it; left out by the pages or the
  /// checksums: the candidate they turned down.
  Candidate candidate;
  std::uint64_t checks_passed = 0;
  std::uint64_t pages_checked = 0;
};

/// "3", or "3-7" for a run of chunks.
[[nodiscard]] std::string chunk_range(std::size_t first, std::size_t last);

/// What backs accepted chunks, in words: for one chunk (the evidence its
/// block carries in a keystream file) "14 files, 3 checksums verified, ...",
/// for a run of them the same counts summed up ("12 to 14 files each, ...").
[[nodiscard]] std::string evidence_text(std::span<const ChunkRecord> run);

class DecisionLedger {
 public:
  void add(ChunkRecord record) { records_.push_back(std::move(record)); }
  /// Takes back the last decision, to decide its chunk again.
  void withdraw_last() { records_.pop_back(); }
  [[nodiscard]] ChunkRecord& last() { return records_.back(); }
  [[nodiscard]] const std::vector<ChunkRecord>& records() const noexcept { return records_; }

  /// The accepted chunks' cycles and origins, up to the last one accepted.
  void fill(InferenceResult& result) const;

  /// "Inferred chunk(s) ...: evidence." for each run of accepted chunks
  /// (chunk 0 on its own), then "Not inferred, chunk(s) ...: why." for each
  /// reason, in the order the reasons first came.
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  std::vector<ChunkRecord> records_;
};

}  // namespace dadadev::detail
