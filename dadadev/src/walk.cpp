#include "dadadev/walk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "dadadev/path_text.hpp"
#include "directory_listing.hpp"
#include "file_recovery.hpp"
#include "log_forwarder.hpp"
#include "ordered_pool.hpp"
#include "output_names.hpp"
#include "text.hpp"
#include "tree_walker.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::concat;

// Files of one folder go to a thread together: fewer hand-overs between
// threads, and threads that work in different folders do not wait on each
// other's changes to one folder.
constexpr std::size_t kFilesPerBatch = 32;

// Each file's outputs stay open until its turn comes: the files in flight
// are bounded so that the handles held stay well below the usual limit of
// a process (1,024 on Linux).
constexpr std::size_t kFilesInFlightMax = 256;

std::size_t batch_limit(unsigned threads) {
  if (threads <= 1) return 1;
  return std::clamp<std::size_t>(kFilesInFlightMax / (threads + 2), 1, kFilesPerBatch);
}

// How often progress is reported while the walk waits for a long file.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The form in which two output paths are compared to see whether they may
// name one entry: letter case aside (ASCII on any host, since an output
// folder may lie on a case-insensitive volume; the system's own table on
// Windows).
detail::NativeString collision_key(const fs::path& path) {
  detail::NativeString key = detail::name_key(path.lexically_normal().native());
  for (auto& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<fs::path::value_type>(c - 'A' + 'a');
#ifdef _WIN32
  // Windows drops a trailing dot or blank.
  while (!key.empty() && (key.back() == L'.' || key.back() == L' ')) key.pop_back();
#endif
  return key;
}

// Whether the entry an output name stands for may depend on more than the
// name: a name with the suffix is judged by whether it exists (never written
// over), and on Windows a name with a tilde may be another entry's 8.3 alias.
bool may_stand_for_another(const fs::path& output, const detail::NativeString& suffix) {
  const detail::NativeString name = output.filename().native();
  if (detail::ends_with_suffix(name, suffix)) return true;
#ifdef _WIN32
  if (name.find(L'~') != detail::NativeString::npos) return true;
#endif
  return false;
}

// One file on its way: its names, the keys of its outputs while in flight,
// and what handling it produced.
struct FileJob {
  detail::OutputNames names;
  std::vector<detail::NativeString> keys;
  detail::FileWork work;
  bool ready = false;  ///< judged already (it failed before it could be read)
};
using Batch = std::vector<FileJob>;

// Walks the tree on the calling thread and hands each encrypted file to a
// pool of threads; their work is logged, committed and counted here, in walk
// order, so that the log, the outputs on disk, the records and the counts
// are those of a walk that handles one file after the other. Files whose
// outputs may meet (the same name, letter case aside; a name judged by what
// exists) wait until the files before them are done.
class TreeDecryptor {
 public:
  TreeDecryptor(const fs::path& start, const Keystream& keystream, const detail::LogForwarder& log_msg,
                const WalkOptions& options)
      : start_(start),
        log_msg_(log_msg),
        options_(options),
        suffix_(detail::native_suffix(options.suffix)),
        threads_(options.jobs == 0 ? default_walk_jobs() : options.jobs),
        context_{keystream, options, suffix_, buffers_, bytes_read_, {}},
        batch_limit_(batch_limit(threads_)),
        pool_(threads_, threads_ + 1, [this](Batch& batch) {
          for (FileJob& job : batch) finish(job);
        }) {
    if (threads_ <= 1) {
      context_.after_buffer = [this] { report(); };
      context_.live_log = &log_msg_;
    } else {
      pool_.on_wait([this] { report(); }, kProgressInterval);
    }
  }

  // False once the walk is to stop.
  bool visit(const fs::path& directory, const fs::path& name) {
    if (stopped_) return false;
    if (!detail::ends_with_suffix(name.native(), suffix_)) return true;
    FileJob job{detail::output_names(directory, name.native(), suffix_.size()), {}, {}, false};
    if (options_.cancel.cancelled()) {
      settle();
      if (!stopped_) stop_at(job.names.file_path);
      return false;
    }
    if (directory != batch_directory_) {
      send_batch();
      batch_directory_ = directory;
    }
    job.work.record.file = job.names.file_path;
    // Outside any guard: a log that fails here ends the walk.
    const std::string found = concat("Found encrypted file: ", path_to_utf8(job.names.file_path));
    if (context_.live_log)
      log_msg_(found);
    else
      job.work.lines.push_back(found);
    if (!options_.output_folder.empty()) {
      try {
        move_outputs(job.names, directory);
      } catch (const std::exception& error) {
        detail::mark_failed(job.work.record, error.what());
        const std::string line = concat("  Error processing ", path_to_utf8(job.names.file_path), ": ", error.what());
        if (context_.live_log)
          log_msg_(line);
        else
          job.work.lines.push_back(line);
        job.ready = true;
      }
    }
    const bool alone = may_stand_for_another(job.names.file_path_decrypted, suffix_) ||
                       may_stand_for_another(job.names.partial_path, suffix_) ||
                       may_stand_for_another(job.names.copy_path, suffix_);
    for (const fs::path* output : {&job.names.file_path_decrypted, &job.names.partial_path, &job.names.copy_path})
      job.keys.push_back(collision_key(*output));
    if (alone || meets_in_flight(job.keys)) settle();
    for (const detail::NativeString& key : job.keys) ++in_flight_keys_[key];
    batch_.push_back(std::move(job));
    if (alone) settle();
    if (batch_.size() >= batch_limit_) send_batch();
    return !stopped_;
  }

  // Finishes the files still in flight; after this the summary is whole.
  void finish_all() { settle(); }

  [[nodiscard]] const WalkSummary& summary() const noexcept { return summary_; }

 private:
  bool stop_at(const fs::path& file_path) {
    stopped_ = true;
    summary_.interrupted = true;
    summary_.stopped_at = file_path;
    return false;
  }

  // Hands the files gathered to the pool.
  void send_batch() {
    if (batch_.empty()) return;
    // Held by a shared pointer: a job must be copyable, the outputs it holds cannot be.
    auto held = std::make_shared<Batch>(std::move(batch_));
    batch_.clear();
    pool_.submit([this, held] {
      for (FileJob& job : *held) {
        if (job.ready) continue;
        // Once one is cancelled, the files after it are left as they are.
        if (!context_.live_log && options_.cancel.cancelled()) {
          job.work.interrupted = true;
          job.work.lines.clear();  // as a file never reached
          continue;
        }
        detail::recover_file(job.names, context_, job.work);
      }
      return std::move(*held);
    });
  }

  // Every file given so far handled and finished, in walk order.
  void settle() {
    send_batch();
    pool_.drain();
  }

  bool meets_in_flight(const std::vector<detail::NativeString>& keys) const {
    return std::any_of(keys.begin(), keys.end(), [this](const auto& key) { return in_flight_keys_.contains(key); });
  }

  void forget_keys(const FileJob& job) {
    for (const detail::NativeString& key : job.keys) {
      const auto it = in_flight_keys_.find(key);
      if (it != in_flight_keys_.end() && --it->second == 0) in_flight_keys_.erase(it);
    }
  }

  // A file's turn, in walk order: its lines logged, its outputs renamed into
  // place between them, as the file had been handled here. Once the walk is
  // cancelled, a file not wholly handled, and every file after it, is given
  // up: its temporary files go with it.
  void finish(FileJob& job) {
    forget_keys(job);
    if (stopped_) return;
    detail::FileWork& work = job.work;
    if (work.interrupted || (options_.cancel.cancelled() && !work.outputs.empty())) {
      const std::size_t said = work.outputs.empty() ? work.lines.size() : work.outputs.front().after_lines;
      for (std::size_t i = 0; i < said; ++i) log_msg_(work.lines[i]);
      stop_at(job.names.file_path);
      return;
    }
    FileRecord& record = work.record;
    // The found line lies outside the guard, as in a file handled here: its
    // failure ends the walk. A later line that cannot be logged, or an output
    // that cannot be renamed into place, fails the file.
    std::size_t said = 0;
    if (!work.lines.empty()) log_msg_(work.lines[said++]);
    bool committing = false;
    try {
      for (detail::PendingOutput& output : work.outputs) {
        for (; said < output.after_lines; ++said) log_msg_(work.lines[said]);
        committing = true;
        output.file->commit(false);
        committing = false;
        output.file.reset();
      }
      for (; said < work.lines.size(); ++said) log_msg_(work.lines[said]);
    } catch (const std::exception& error) {
      for (const detail::PendingOutput& output : work.outputs)
        if (output.file && output.is_copy) record.copy.clear();
      // An output not in place covers nothing, as when the file is handled here.
      if (committing) record.covered_bytes = record.inferred_bytes = 0;
      detail::mark_failed(record, error.what());
      log_msg_(concat("  Error processing ", path_to_utf8(job.names.file_path), ": ", error.what()));
    }
    switch (record.outcome) {
      case FileOutcome::decrypted: ++summary_.fully_decrypted; ++summary_.processed; break;
      case FileOutcome::partial: ++summary_.partially_decrypted; ++summary_.processed; break;
      case FileOutcome::skipped: ++summary_.skipped; break;
      case FileOutcome::failed: ++summary_.failed; break;
    }
    if (!record.copy.empty()) ++summary_.copied_as_cleartext;
    if (options_.on_file) options_.on_file(record);
    ++files_done_;
    report();
  }

  // The outputs go below the output folder, at the encrypted file's place
  // relative to the start folder (the walk builds every path on the start
  // as given, so the relative path is read off it).
  void move_outputs(detail::OutputNames& names, const fs::path& directory) {
    const fs::path relative = directory.lexically_relative(start_);
    const fs::path folder = (options_.output_folder / relative).lexically_normal();
    if (folder != made_folder_) {
      make_folders(relative);
      made_folder_ = folder;
    }
    names.file_path_decrypted = folder / names.file_path_decrypted.filename();
    names.partial_path = folder / names.partial_path.filename();
    names.copy_path = folder / names.copy_path.filename();
  }

  // Makes the folders of `relative` below the output folder, one by one;
  // anything but a folder on the way (a link above all) stops the file. An
  // output of a file still in flight may be about to take a folder's name:
  // that file is finished first, as in a walk of one file after the other.
  void make_folders(const fs::path& relative) {
    fs::path folder = options_.output_folder;
    for (const fs::path& part : relative) {
      if (part == ".") continue;
      folder /= part;
      if (in_flight_keys_.contains(collision_key(folder))) settle();
      const std::optional<detail::EntryKind> kind = detail::entry_kind_at(folder);
      if (!kind) {
        std::error_code error;
        fs::create_directory(folder, error);
        if (error) throw std::system_error(error, concat("cannot make the output folder ", path_to_utf8(folder)));
        continue;
      }
      if (*kind != detail::EntryKind::folder)
        throw std::runtime_error(concat(path_to_utf8(folder),
                                        " is a link or a file, not a folder: no output is written through it"));
    }
  }

  void report() {
    if (!options_.on_progress) return;
    const WalkProgress progress{files_done_, bytes_read_.load(std::memory_order_relaxed)};
    options_.on_progress(progress);
  }

  const fs::path& start_;
  const detail::LogForwarder& log_msg_;
  const WalkOptions& options_;
  const detail::NativeString suffix_;
  const unsigned threads_;
  detail::BufferPool buffers_;
  std::atomic<std::uint64_t> bytes_read_{0};
  detail::FileRecoveryContext context_;
  std::unordered_map<detail::NativeString, std::size_t> in_flight_keys_;
  fs::path made_folder_;  ///< the output folder last made or checked
  WalkSummary summary_;
  std::uint64_t files_done_ = 0;
  bool stopped_ = false;
  const std::size_t batch_limit_;
  Batch batch_;  ///< files gathered, not yet handed to the pool
  fs::path batch_directory_;
  // Last: destroyed first, so that no job outlives what it uses; files
  // still in flight then are dropped with their temporary files.
  detail::OrderedPool<Batch> pool_;
};

}  // namespace

unsigned default_walk_jobs() {
  // Beyond the cores, a thread or two more: a file handled mostly waits on
  // the file system (opening, creating, renaming), not on a core.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return std::min(cores + 2, 16U);
}

WalkSummary walk_and_decrypt(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                             const WalkOptions& options) {
  const detail::LogForwarder log_msg(log_callback);
  if (options.suffix.empty()) {
    log_msg("Refusing to decrypt: the encryption suffix is empty, so every file would be taken for an encrypted one.");
    return {};
  }
  TreeDecryptor decryptor(startpath, keystream, log_msg, options);
  detail::walk_tree(startpath,
                    [&](const fs::path& directory, const fs::path& name) { return decryptor.visit(directory, name); });
  decryptor.finish_all();
  return decryptor.summary();
}

std::size_t walk_and_decrypt(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                             std::string_view suffix) {
  WalkOptions options;
  options.suffix = std::string(suffix);
  return static_cast<std::size_t>(walk_and_decrypt(startpath, keystream, log_callback, options).processed);
}

WalkTotals count_encrypted_files(const fs::path& startpath, std::string_view suffix) {
  WalkTotals totals;
  if (suffix.empty()) return totals;
  const detail::NativeString native = detail::native_suffix(suffix);
  detail::walk_tree(startpath, [&](const fs::path& directory, const fs::path& name) {
    if (!detail::ends_with_suffix(name.native(), native)) return true;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(directory / name, error);
    ++totals.files;
    if (!error) {
      totals.bytes += size;
      totals.largest = std::max<std::uint64_t>(totals.largest, size);
    }
    return true;
  });
  return totals;
}

}  // namespace dadadev
