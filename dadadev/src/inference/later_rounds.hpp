#pragma once
// The later rounds: chunk by chunk after the first, the long files that
// reach it are read again (a sample of the zero-padded ones, the whole chunk
// of those kept for their checksums), the chunk is decided, and when chance
// rather than the data may have spoken, more of the same files' bytes are
// read and it is decided again.

#include <cstddef>
#include <memory>
#include <vector>

#include "checksum_jury.hpp"
#include "chunk_decider.hpp"
#include "chunk_evidence.hpp"
#include "dadadev/inference.hpp"
#include "decision_ledger.hpp"
#include "long_files.hpp"
#include "page_checks.hpp"
#include "pass_progress.hpp"

namespace dadadev::detail {

class LaterRounds {
 public:
  /// `first_known`: whether the first chunk's cycle was known when the long
  /// files were classified (said when no file can teach a chunk).
  LaterRounds(const InferenceOptions& options, LongFiles& long_files, ChecksumJury& jury, ChunkDecider& decider,
              DecisionLedger& ledger, PassProgress& progress, bool first_known);

  /// Reads and decides `chunk` (a proved chunk is read for the kept files
  /// only); false when the cancel token stopped it.
  bool round(std::size_t chunk);

 private:
  const InferenceOptions& options_;
  LongFiles& long_files_;
  ChecksumJury& jury_;
  ChunkDecider& decider_;
  DecisionLedger& ledger_;
  PassProgress& progress_;
  bool first_known_;
  std::unique_ptr<ChunkEvidence> evidence_;  // one for every later chunk in turn
  std::vector<PageSample> pages_;  // of the chunk being decided
};

}  // namespace dadadev::detail
