#pragma once
// Recovering one encrypted file of a walk: its outputs written whole and held
// back, its log lines gathered, so that the walk can commit and log files in
// walk order whatever thread handled them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "atomic_output.hpp"
#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "log_forwarder.hpp"
#include "output_names.hpp"
#include "run_outputs.hpp"

namespace dadadev::detail {

/// An output written whole, not yet renamed into place.
struct PendingOutput {
  std::size_t after_lines;  ///< committed once this many of the file's lines are logged
  bool is_copy;             ///< the already-cleartext copy, not the decrypted output
  bool replace;             ///< may replace an entry at its name (the file looks encrypted)
  std::unique_ptr<AtomicOutputFile> file;
};

/// What handling one file produced, in the order a sequential walk would
/// have logged and committed it.
struct FileWork {
  std::vector<std::string> lines;
  std::vector<PendingOutput> outputs;
  FileRecord record;
  bool interrupted = false;  ///< the cancel token stopped it before it was done
};

/// Read buffers shared by the threads of one walk: as many exist as files
/// are read at once.
class BufferPool {
 public:
  [[nodiscard]] Bytes take();
  void give(Bytes buffer);

 private:
  std::mutex mutex_;
  std::vector<Bytes> free_;
};

/// What every file of a walk shares. Safe to use from several threads.
struct FileRecoveryContext {
  const Keystream& keystream;
  const WalkOptions& options;
  const NativeString& suffix;
  BufferPool& buffers;
  std::atomic<std::uint64_t>& bytes_read;  ///< bytes read for decryption, all files
  std::function<void()> after_buffer;      ///< may be empty
  RunOutputs& written;
  /// Set when files are handled one after the other on the walk's thread:
  /// lines are logged and outputs committed as they come, none held back.
  const LogForwarder* live_log = nullptr;
  /// Set when files are in flight at once: an output complete takes its name
  /// there and then where the name is free (the name goes again if its file
  /// is given up at its turn), so that names are made on every thread, not
  /// one after the other at each file's turn.
  bool link_ahead = false;
};

/// Judges, decrypts (or copies) the file `names` describes into temporary
/// files, appending to `work`: each log line it would give, each output
/// ready to be committed, the record as it will be once they are (live: the
/// lines logged and the outputs committed at once). Errors are lines too
/// ("  Error processing ..."), with the record marked failed; a cancel seen
/// mid-file sets `work.interrupted`.
/// Where a file is: the folder it was listed in, the folder its outputs go
/// to, both held open, its name and its outputs' names.
struct FileSite {
  const FolderRef& folder;
  const FolderRef& outputs;
  const NativeString& name;
  const OutputFileNames& files;
};

void recover_file(const OutputNames& names, const FileSite& site, const FileRecoveryContext& context, FileWork& work);

/// Commits `output` for `file` and remembers it in `written`.
void commit_output(AtomicOutputFile& output, bool replace, const std::filesystem::path& file, RunOutputs& written);

/// Marks `record` failed for `reason`, as a file that could not be handled.
void mark_failed(FileRecord& record, const std::string& reason);

/// The log line of a file that could not be handled.
[[nodiscard]] std::string error_line(const std::filesystem::path& file, std::string_view reason);

}  // namespace dadadev::detail
