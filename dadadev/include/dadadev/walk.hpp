#pragma once
// Decrypting every encrypted file of a directory tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dadadev/cancel.hpp"
#include "dadadev/jobs.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/block_origin.hpp"
#include "dadadev/log.hpp"

namespace dadadev {

/// How far a walk has come, for a front end's progress display.
struct WalkProgress {
  std::uint64_t files_done = 0;  ///< matching files finished, whatever their outcome
  std::uint64_t bytes_done = 0;  ///< bytes of matching files read for decryption
};

/// Called on the walk's thread after every file and, while files are read,
/// at least every 0.1 s (one after the other: after every buffer); keep it
/// cheap. Bytes count as read files are read, files as they are finished in
/// walk order.
using ProgressCallback = std::function<void(const WalkProgress&)>;

/// What became of one matching file.
enum class FileOutcome {
  decrypted,  ///< complete output written
  partial,    ///< written as "<name>.partial-decrypted"
  skipped,    ///< its complete output was there already (WalkOptions::skip_existing)
  failed,     ///< reported with "  Error processing ...", or "  Kept ..." for a file kept at an output name
};

/// The decrypted head against the type the file's name says, by the
/// signature table.
enum class SignatureVerdict {
  match,     ///< the head is one of that type
  mismatch,  ///< the table knows the type and the head is not one of it
  unknown,   ///< no type of that name in the table, no decrypted head to judge, or no output
};

/// One matching file, once handled.
struct FileRecord {
  std::filesystem::path file;  ///< the encrypted file
  FileOutcome outcome = FileOutcome::failed;
  std::filesystem::path output;  ///< empty when none was written
  std::filesystem::path copy;    ///< the already-cleartext copy; empty when none
  std::uint64_t size = 0;           ///< of the encrypted file; 0 when it is no regular file
  std::uint64_t covered_bytes = 0;  ///< bytes the keystream covers
  std::uint64_t inferred_bytes = 0;  ///< of those, bytes under inferred blocks
  SignatureVerdict signature = SignatureVerdict::unknown;
  std::string error;  ///< failed: why; else empty
  /// A folder that could not be listed (or entered): `file` is the folder,
  /// the outcome failed, `error` why; nothing below it was handled.
  bool folder = false;
};
using FileRecordCallback = std::function<void(const FileRecord&)>;

struct WalkOptions {
  std::string suffix = std::string(DEFAULT_SUFFIX);
  ProgressCallback on_progress;
  /// Polled before each file and each buffer. Once cancelled, the file in
  /// hand is given up (its temporary file removed, no output under its name)
  /// and no further file is handled.
  CancelToken cancel;
  /// Empty: each output beside its encrypted file. Else the folder below
  /// which every output goes, at the encrypted file's path relative to the
  /// walk's start; folders are made as needed, and a link or a file standing
  /// on the way is never gone through (that file fails). The start folder is
  /// then only read.
  std::filesystem::path output_folder;
  /// A file whose complete output already exists with the encrypted file's
  /// size is not decrypted again ("  Skipped: ..."). Outputs appear only once
  /// complete, so such a one is finished; ".partial-decrypted" ones are redone.
  bool skip_existing = false;
  /// Where each block came from, for FileRecord::inferred_bytes; may be empty.
  KeystreamOrigins origins;
  /// Told of every matching file handled, in walk order.
  FileRecordCallback on_file;
  /// Files handled at once: 0 for default_walk_jobs(), 1 for one after the
  /// other on the calling thread. Whatever the number, the log, the outputs,
  /// the records and the counts are those of a walk of one file after the
  /// other: files are logged, committed and counted in walk order, and files
  /// whose outputs may meet wait for the ones before them.
  unsigned jobs = 0;
  /// Called on the walk's thread as each matching file is listed, before it
  /// is handled (with several jobs, files listed before it may still be in
  /// hand), with its path; may be empty. For tests that change the tree in
  /// the middle of a walk.
  std::function<void(const std::filesystem::path& file)> on_found;
};

/// What a walk did, file by file.
struct WalkSummary {
  std::uint64_t processed = 0;            ///< files whose output was written (full or partial)
  std::uint64_t fully_decrypted = 0;
  std::uint64_t partially_decrypted = 0;  ///< written as "<name>.partial-decrypted"
  std::uint64_t copied_as_cleartext = 0;  ///< also copied as "<stem>.already_cleartext<ext>"
  std::uint64_t skipped = 0;              ///< complete outputs already there (skip_existing)
  std::uint64_t failed = 0;               ///< reported with "Error processing ...": files and unlisted folders
  bool interrupted = false;               ///< the cancel token stopped the walk
  std::filesystem::path stopped_at;       ///< interrupted: the first file not handled
};

/// Walks `startpath` depth first in listing order (a directory's files before
/// its subdirectories; links to directories and, on Windows, junctions, mount
/// points and directory symbolic links are never entered, while other
/// reparse-point directories (OneDrive and other cloud-sync folders,
/// deduplicated or tiered storage) are walked; a directory that cannot be
/// listed is logged ("Error processing folder ..."), told to `on_file` as a
/// folder record and counted as failed, and the walk goes on) and, for every file whose name ends with the
/// suffix in any letter case, writes the decrypted content beside it under the
/// name without the suffix, with ".partial-decrypted" appended when the
/// keystream does not cover the whole file. A file the detector judges not
/// encrypted is also copied unchanged as "<stem>.already_cleartext<ext>".
///
/// Encrypted files are only ever read. Outputs are streamed to a temporary
/// file in the same folder and renamed into place when complete, so memory
/// does not grow with file size, a failed write leaves an earlier output
/// intact, and a link standing at an output name is never written through.
/// Every folder is entered and written in through the open folder above it,
/// never through a link, so a folder swapped for a link mid-walk sends
/// nothing elsewhere. No output is written over a file whose name ends with
/// the suffix, nor over an output this walk wrote for another file: such a
/// collision is reported as an error for the file being handled. An entry
/// at an output name is replaced only when the file looks encrypted; else it
/// is kept ("  Kept ...", the file failed) unless it holds what would be
/// written. Outputs take the encrypted file's permission bits (setuid,
/// setgid, sticky dropped) and, where the process may, its owner and group.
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
/// `jobs` as in WalkOptions: the files' sizes are read on that many threads
/// (0: default_walk_jobs()).
[[nodiscard]] WalkTotals count_encrypted_files(const std::filesystem::path& startpath,
                                               std::string_view suffix = DEFAULT_SUFFIX, unsigned jobs = 1);

}  // namespace dadadev
