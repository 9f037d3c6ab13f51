#pragma once
// The first pass: every encrypted file's first chunk, read on several
// threads and learnt from in walk order, so that the evidence, the files
// kept for their checksums and the long files are those of a pass that reads
// one file after the other.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checksum_jury.hpp"
#include "chunk_decider.hpp"
#include "chunk_evidence.hpp"
#include "dadadev/inference.hpp"
#include "file_signatures.hpp"
#include "long_files.hpp"
#include "output_names.hpp"
#include "pass_progress.hpp"
#include "tree_listing.hpp"

namespace dadadev::detail {

class FirstPass {
 public:
  FirstPass(const InferenceOptions& options, const ChunkDecider& decider, ChecksumJury& jury, LongFiles& long_files,
            PassProgress& progress);

  /// Reads the files of `listing` named with `suffix`; false when the
  /// cancel token stopped it.
  bool run(const TreeListing& listing, const NativeString& suffix);

  /// What the files show of the first chunk.
  [[nodiscard]] const ChunkEvidence& evidence() const noexcept { return evidence_; }
  /// Files whose first chunk was learnt from.
  [[nodiscard]] std::uint64_t examined() const noexcept { return examined_; }
  /// Chunks the longest of them reaches.
  [[nodiscard]] std::size_t chunks_reached() const noexcept { return chunks_reached_; }

 private:
  struct FirstRead;

  [[nodiscard]] static FirstRead read(OutputNames names);
  void learn(FirstRead& read, bool proved_first);
  const std::vector<FixedByte>& fixed_bytes(const std::string& extension);

  const InferenceOptions& options_;
  const ChunkDecider& decider_;
  ChecksumJury& jury_;
  LongFiles& long_files_;
  PassProgress& progress_;
  ChunkEvidence evidence_{0};
  std::uint64_t examined_ = 0, unreadable_ = 0;
  std::size_t chunks_reached_ = 0;
  std::map<std::string, std::vector<FixedByte>> fixed_cache_;
};

}  // namespace dadadev::detail
