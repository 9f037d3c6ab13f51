#pragma once
// The keystream worked out from the encrypted files themselves, without any
// known file.
//
// Every chunk's 512-byte cycle is used over and over across a tree, and
// plaintext is far from random: runs of zero bytes in programs, libraries,
// databases and disk images, fixed leading bytes of typed files. One pass
// over the encrypted files gathers that evidence chunk by chunk (each file
// read once; memory bounded by the statistics, not by the files' sizes), and
// a cycle is accepted only on evidence that rules out the alternatives and
// survives every checksum the decrypted files carry. A chunk without such
// evidence stays uncovered, and its files come out as ".partial-decrypted".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dadadev/block_origin.hpp"
#include "dadadev/cancel.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/log.hpp"

namespace dadadev {

/// How far the inference pass has come.
struct InferenceProgress {
  std::uint64_t files_done = 0;  ///< encrypted files whose bytes of the current chunk were examined
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::size_t chunk = 0;  ///< the chunk being examined
};
using InferenceProgressCallback = std::function<void(const InferenceProgress&)>;

struct InferenceOptions {
  /// The files to learn from: names ending with it, letter case aside. Empty:
  /// the ending the names that end in ".krel" share (see `suffix` below).
  std::string suffix;
  /// Proved blocks: their chunks are not inferred, and a proved first chunk
  /// tells each file's type by its content.
  Keystream proved;
  InferenceProgressCallback on_progress;
  CancelToken cancel;
  /// Files read at once in the first pass (0: default_walk_jobs(), 1: one
  /// after the other); the result and the log are the same whatever it is.
  unsigned jobs = 0;
};

struct InferenceResult {
  /// As given, or the ending found ("Krel encrypted file with suffix: ...");
  /// empty when no encrypted file was found.
  std::string suffix;
  /// One block per chunk up to the last one inferred: a 512-byte cycle where
  /// inferred, empty elsewhere (proved chunks included: merge with them).
  Keystream keystream;
  KeystreamOrigins origins;
  std::uint64_t files = 0;          ///< encrypted files examined
  std::size_t chunks_reached = 0;   ///< chunks the longest of them reaches
  bool interrupted = false;         ///< the token stopped the pass
};

/// Infers the cycles of every chunk the encrypted files below `start` reach
/// and logs, one line per run of chunks, what was inferred from what
/// evidence and which chunks were left out for want of it.
[[nodiscard]] InferenceResult infer_keystream(const std::filesystem::path& start, const InferenceOptions& options,
                                              const LogCallback& log_callback = {});

/// Proved blocks win; inference fills the chunks they leave uncovered. A short
/// block (a pair shorter than 512 bytes, used unproved as asked) gives way to an inferred cycle
/// that agrees with it, and keeps its chunk when they disagree. The suffix is
/// the proved keystream's, or without one the inference's.
[[nodiscard]] KnownKeystream merge_inferred(const KnownKeystream& proved, const InferenceResult& inferred);

/// What covers which chunks, one line per run of chunks of the same source
/// (and for proved ones the same evidence): "Chunks 0-1: proved by a known
/// pair (x.docx.Krel)", "Chunks 2-5: inferred from the encrypted files",
/// "Chunk 6: not proved (too short a part of the pair y.txt.Krel)" (a pair's
/// block kept unproved as asked), "Chunks 7-9: not covered". The inference's own lines give its evidence.
[[nodiscard]] std::vector<std::string> coverage_lines(const KeystreamOrigins& origins);

}  // namespace dadadev
