#pragma once
// Decrypting every encrypted file of a directory tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dadadev/cancel.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/log.hpp"

namespace dadadev {

/// How far a walk has come, for a front end's progress display.
struct WalkProgress {
  std::uint64_t files_done = 0;  ///< matching files finished, whatever their outcome
  std::uint64_t bytes_done = 0;  ///< bytes of matching files read for decryption
};

/// Called on the walk's thread after every piece of work; keep it cheap.
using ProgressCallback = std::function<void(const WalkProgress&)>;

struct WalkOptions {
  std::string suffix = std::string(DEFAULT_SUFFIX);
  ProgressCallback on_progress;
  /// Polled before each file and each buffer. Once cancelled, the file in
  /// hand is given up (its temporary file removed, no output under its name)
  /// and no further file is handled.
  CancelToken cancel;
};

/// What a walk did, file by file.
struct WalkSummary {
  std::uint64_t processed = 0;            ///< files whose output was written (full or partial)
  std::uint64_t fully_decrypted = 0;
  std::uint64_t partially_decrypted = 0;  ///< written as "<name>.partial-decrypted"
  std::uint64_t copied_as_cleartext = 0;  ///< also copied as "<stem>.already_cleartext<ext>"
  std::uint64_t failed = 0;               ///< reported with "  Error processing ..."
  bool interrupted = false;               ///< the cancel token stopped the walk
  std::filesystem::path stopped_at;       ///< interrupted: the first file not handled
};

/// Walks `startpath` depth first in listing order (a directory's files before
/// its subdirectories; links to directories and, on Windows, junctions, mount
/// points and directory symbolic links are never entered, while other
/// reparse-point directories (OneDrive and other cloud-sync folders,
/// deduplicated or tiered storage) are walked; unlistable directories
/// are passed over silently) and, for every file whose name ends with the
/// suffix in any letter case, writes the decrypted content beside it under the
/// name without the suffix, with ".partial-decrypted" appended when the
/// keystream does not cover the whole file. A file the detector judges not
/// encrypted is also copied unchanged as "<stem>.already_cleartext<ext>".
///
/// Encrypted files are only ever read. Outputs are streamed to a temporary
/// file in the same folder and renamed into place when complete, so memory
/// does not grow with file size, a failed write leaves an earlier output
/// intact, and a link standing at an output name is replaced, never written
/// through. No output is written over a file whose name ends with the suffix:
/// such a collision is reported as an error for the file being handled.
/// An empty suffix is refused with one log line.
///
/// Returns the number of files whose output was written.
std::size_t walk_and_decrypt(const std::filesystem::path& startpath, const Keystream& keystream,
                             const LogCallback& log_callback = {}, std::string_view suffix = DEFAULT_SUFFIX);

/// The same walk, with a progress callback and a summary by outcome.
WalkSummary walk_and_decrypt(const std::filesystem::path& startpath, const Keystream& keystream,
                             const LogCallback& log_callback, const WalkOptions& options);

/// The files and bytes a walk with `suffix` would handle, for progress totals.
struct WalkTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;  ///< the size of the longest file
};
[[nodiscard]] WalkTotals count_encrypted_files(const std::filesystem::path& startpath,
                                               std::string_view suffix = DEFAULT_SUFFIX);

}  // namespace dadadev
