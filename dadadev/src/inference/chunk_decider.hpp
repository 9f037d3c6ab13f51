#pragma once
// Deciding a chunk: the cycle its evidence proposes must hold together the
// pages of its sample and pass the checksum jury; the ledger records the
// decision, and the keystream decided so far (proved blocks and accepted
// cycles) grows with each accepted one.

#include <cstddef>
#include <span>
#include <utility>

#include "checksum_jury.hpp"
#include "chunk_evidence.hpp"
#include "dadadev/keystream.hpp"
#include "decision_ledger.hpp"
#include "page_checks.hpp"

namespace dadadev::detail {

class ChunkDecider {
 public:
  ChunkDecider(Keystream proved, const ChecksumJury& jury, DecisionLedger& ledger)
      : decided_(std::move(proved)), jury_(jury), ledger_(ledger) {}

  /// Decides `chunk` and records why; returns whether it was left out
  /// because chance rather than the data may have spoken.
  bool decide(const ChunkEvidence& evidence, std::size_t chunk, std::span<const PageSample> pages);

  /// Proved blocks and the cycles accepted so far.
  [[nodiscard]] const Keystream& decided() const noexcept { return decided_; }
  /// Whether `chunk` has a whole cycle, proved or accepted.
  [[nodiscard]] bool known(std::size_t chunk) const noexcept {
    return chunk < decided_.size() && covers_whole_chunk(decided_[chunk].size());
  }

 private:
  Keystream decided_;
  const ChecksumJury& jury_;
  DecisionLedger& ledger_;
};

}  // namespace dadadev::detail
