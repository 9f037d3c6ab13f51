#include "chunk_decider.hpp"

#include <optional>
#include <string>

namespace dadadev::detail {

bool ChunkDecider::decide(const ChunkEvidence& evidence, std::size_t chunk, std::span<const PageSample> pages) {
  ChunkRecord record;
  record.chunk = chunk;
  Rejection rejected;
  const std::optional<Candidate> candidate = evidence.propose(rejected);
  // The pages of databases and documents in the sample must hold together
  // with it.
  const PagesVerdict read = candidate && chunk != 0 ? check_pages(pages, candidate->cycle) : PagesVerdict{};
  if (!candidate) {
    record.reason = rejected.reason;
  } else if (!read.reason.empty()) {
    record.candidate = *candidate;
    record.reason = std::string(read.reason);
  } else {
    const CheckTally checks = jury_.tally(decided_, chunk, candidate->cycle);
    const ChunkVerdict verdict = ChunkEvidence::judge(*candidate, checks);
    record.candidate = *candidate;
    record.checks_passed = checks.passed;
    if (verdict.cycle) {
      record.accepted = true;
      record.pages_checked = read.checked;
      if (decided_.size() <= chunk) decided_.resize(chunk + 1);
      decided_[chunk] = Bytes(verdict.cycle->begin(), verdict.cycle->end());
    } else {
      record.reason = verdict.reason;
    }
  }
  ledger_.add(std::move(record));
  return !candidate && rejected.chance;
}

}  // namespace dadadev::detail
