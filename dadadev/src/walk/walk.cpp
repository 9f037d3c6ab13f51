#include "dadadev/walk.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "dadadev/ascii.hpp"
#include "dadadev/path_text.hpp"
#include "directory_listing.hpp"
#include "file_recovery.hpp"
#include "log_forwarder.hpp"
#include "ordered_pool.hpp"
#include "os_error.hpp"
#include "output_names.hpp"
#include "text.hpp"
#include "tree_walker.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::concat;

// Files of one folder go to a thread together: fewer hand-overs between
// threads. Batches stay small and many are in flight, so that a thread that
// waits on a slow file holds up few others behind it.
constexpr std::size_t kFilesPerBatch = 16;
constexpr std::size_t kBatchesInFlight = 16;

// Each file's outputs stay open until its turn comes: the files in flight
// are bounded so that the handles held stay well below the usual limit of
// a process (1,024 on Linux).
constexpr std::size_t kFilesInFlightMax = 256;

// Batches in flight: enough to keep every thread busy.
std::size_t batches_in_flight(unsigned threads) { return std::max<std::size_t>(threads + 1, kBatchesInFlight); }

std::size_t batch_limit(unsigned threads) {
  if (threads <= 1) return 1;
  return std::clamp<std::size_t>(kFilesInFlightMax / batches_in_flight(threads), 1, kFilesPerBatch);
}

// How often progress is reported while the walk waits for a long file.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The form in which two output paths are compared to see whether they may
// name one entry: letter case aside (ASCII on any host, since an output
// folder may lie on a case-insensitive volume; the system's own table on
// Windows). Paths are told apart by this form's hash: two paths that merely
// share a hash are taken to meet, which only makes a file wait.
void fold_key(detail::NativeString& key, std::size_t from) {
#ifdef _WIN32
  if (from < key.size()) key.replace(from, detail::NativeString::npos, detail::name_key(key.substr(from)));
#endif
  lower_ascii_in_place(key, from);
#ifdef _WIN32
  // Windows drops a trailing dot or blank.
  while (!key.empty() && (key.back() == L'.' || key.back() == L' ')) key.pop_back();
#endif
}

detail::NativeString collision_key(const fs::path& path) {
  detail::NativeString key = path.lexically_normal().native();
  fold_key(key, 0);
  return key;
}

std::size_t key_hash(const detail::NativeString& key) { return std::hash<detail::NativeString>{}(key); }

// The key of any plain name in `folder` starts with this: the key of a
// stand-in name, less that name.
detail::NativeString key_prefix(const fs::path& folder) {
  detail::NativeString key = collision_key(folder / "x");
  key.pop_back();
  return key;
}

// Whether the entry an output name stands for may depend on more than the
// name: a name with the suffix is judged by whether it exists (never written
// over), and on Windows a name with a tilde may be another entry's 8.3 alias.
bool may_stand_for_another(const detail::NativeString& name, const detail::NativeString& suffix) {
  if (detail::ends_with_suffix(name, suffix)) return true;
#ifdef _WIN32
  if (name.find(L'~') != detail::NativeString::npos) return true;
#endif
  return false;
}

// The folder a file was listed in, and where its outputs go: shared by the
// files of one folder on their way.
struct JobFolder {
  fs::path directory;
  fs::path outputs;
  detail::FolderRef in;   ///< the folder itself, held open
  detail::FolderRef out;  ///< where its outputs go, held open (none until made)
};

// One file on its way: where it is, the keys of its outputs while in flight,
// its names (made by the thread that handles it) and what handling it
// produced.
struct FileJob {
  std::shared_ptr<const JobFolder> folder;
  detail::NativeString name;
  detail::OutputFileNames outputs;
  std::array<std::size_t, 3> keys{};
  detail::OutputNames names;
  detail::FileWork work;
  bool named = false;  ///< names made and the found line given already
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
        context_{keystream, options, suffix_, buffers_, bytes_read_, {}, written_},
        batch_limit_(batch_limit(threads_)),
        pool_(threads_, batches_in_flight(threads_), [this](Batch& batch) {
          for (FileJob& job : batch) finish(job);
        }) {
    if (threads_ <= 1) {
      context_.after_buffer = [this] { report(); };
      context_.live_log = &log_msg_;
    } else {
      context_.link_ahead = true;
      pool_.on_wait([this] { report(); }, kProgressInterval);
    }
  }

  // False once the walk is to stop.
  bool visit(const detail::FolderRef& folder, const fs::path& name) {
    if (stopped_) return false;
    if (!detail::ends_with_suffix(name.native(), suffix_)) return true;
    if (options_.cancel.cancelled()) {
      settle();
      if (!stopped_) stop_at(folder->path_of(name.native()));
      return false;
    }
    if (options_.on_found) options_.on_found(folder->path_of(name.native()));
    if (!folder_ || folder != folder_->in) enter(folder);
    FileJob job{folder_, name.native(), detail::output_file_names(name.native(), suffix_.size()), {}, {}, {}, false,
                false};
    if (context_.live_log || folder_unmade_) {
      // Outside any guard: a log that fails here ends the walk.
      name_job(job);
      if (context_.live_log) {
        log_msg_(job.work.lines.back());
        job.work.lines.clear();
      }
    }
    if (folder_unmade_) retry_folder(job);

    // The outputs' names decide whether the file may go with those in flight.
    bool alone = false;
    std::size_t k = 0;
    for (const detail::NativeString* output : {&job.outputs.decrypted, &job.outputs.partial, &job.outputs.copy}) {
      alone = alone || may_stand_for_another(*output, suffix_);
      key_.assign(key_prefix_);
      key_ += *output;
      fold_key(key_, key_prefix_.size());
      job.keys[k++] = key_hash(key_);
    }
    if (alone || meets_in_flight(job.keys)) settle();
    for (const std::size_t key : job.keys) ++in_flight_keys_[key];
    batch_.push_back(std::move(job));
    if (alone) settle();
    if (batch_.size() >= batch_limit_) send_batch();
    return !stopped_;
  }

  // A folder that cannot be listed: nothing below it is handled, and that
  // is said in walk order, after the files before it, and counted.
  void unlisted(const fs::path& directory, const std::error_code& error) {
    if (stopped_) return;
    settle();
    if (stopped_) return;
    FileRecord record;
    record.file = directory;
    record.folder = true;
    record.error = concat("the folder cannot be listed: ", detail::error_text(error));
    log_msg_(concat("Error processing folder ", path_to_log(directory), ": ", escape_for_log(record.error),
                    "; nothing below it was handled."));
    ++summary_.failed;
    if (options_.on_file) options_.on_file(record);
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
        if (!job.named) name_job(job);
        if (job.ready) continue;
        // Once one is cancelled, the files after it are left as they are.
        if (!context_.live_log && options_.cancel.cancelled()) {
          job.work.interrupted = true;
          job.work.lines.clear();  // as a file never reached
          continue;
        }
        const detail::FileSite site{job.folder->in, job.folder->out, job.name, job.outputs};
        detail::recover_file(job.names, site, context_, job.work);
      }
      return std::move(*held);
    });
  }

  // Every file given so far handled and finished, in walk order.
  void settle() {
    send_batch();
    pool_.drain();
  }

  bool meets_in_flight(const std::array<std::size_t, 3>& keys) const {
    return std::any_of(keys.begin(), keys.end(), [this](std::size_t key) { return in_flight_keys_.contains(key); });
  }

  void forget_keys(const FileJob& job) {
    for (const std::size_t key : job.keys) {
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
        detail::commit_output(*output.file, output.replace, job.names.file_path, written_);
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
      log_msg_(detail::error_line(job.names.file_path, error.what()));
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

  // A new folder's files begin: its files' outputs go beside them, or below
  // the output folder at the folder's place relative to the start folder
  // (the walk builds every path on the start as given, so the relative path
  // is read off it), which is made as the folder's first file comes.
  void enter(const detail::FolderRef& open) {
    send_batch();
    const fs::path& directory = open->path();
    auto folder = std::make_shared<JobFolder>();
    folder->directory = directory;
    folder->in = open;
    if (options_.output_folder.empty()) {
      folder->outputs = directory;
      folder->out = open;
    } else {
      relative_ = directory.lexically_relative(start_);
      folder->outputs = (options_.output_folder / relative_).lexically_normal();
      folder_unmade_ = true;  // not made yet
    }
    key_prefix_ = key_prefix(folder->outputs);
    folder_ = std::move(folder);
  }

  // Makes the output folder for the file in `job`, which fails if it cannot.
  void retry_folder(FileJob& job) {
    try {
      auto folder = std::make_shared<JobFolder>(*folder_);
      folder->out = make_folders(relative_);
      folder_ = std::move(folder);
      job.folder = folder_;
      folder_unmade_ = false;
    } catch (const std::exception& error) {
      detail::mark_failed(job.work.record, error.what());
      const std::string line = detail::error_line(job.names.file_path, error.what());
      if (context_.live_log)
        log_msg_(line);
      else
        job.work.lines.push_back(line);
      job.ready = true;
    }
  }

  // The file's names, its record's name and its found line.
  void name_job(FileJob& job) const {
    job.names = detail::output_names(job.folder->directory, job.name, job.outputs, job.folder->outputs);
    job.work.record.file = job.names.file_path;
    job.work.lines.push_back(concat("Found encrypted file: ", path_to_log(job.names.file_path)));
    job.named = true;
  }

  // Makes the folders of `relative` below the output folder, one by one;
  // anything but a folder on the way (a link above all) stops the file. An
  // output of a file still in flight may be about to take a folder's name:
  // that file is finished first, as in a walk of one file after the other.
  // Each folder is made and opened through its parent's handle, never
  // through a link: a folder swapped for a link later is never gone through,
  // as the folder stays open for its files.
  detail::FolderRef make_folders(const fs::path& relative) {
    fs::path folder = options_.output_folder;
    if (!output_root_) {
      try {
        output_root_ = detail::OpenFolder::open(folder);
      } catch (const std::system_error& error) {
        throw std::system_error(error.code(), concat("cannot open the output folder ", path_to_utf8(folder)));
      }
    }
    detail::FolderRef open = output_root_;
    for (const fs::path& part : relative) {
      if (part == ".") continue;
      folder /= part;
      if (in_flight_keys_.contains(key_hash(collision_key(folder)))) settle();
      try {
        open = detail::OpenFolder::make_in(open, part.native());
      } catch (const std::system_error& error) {
        if (error.code() == std::errc::too_many_symbolic_link_levels || error.code() == std::errc::not_a_directory)
          throw std::runtime_error(concat(path_to_utf8(folder),
                                          " is a link or a file, not a folder: no output is written through it"));
        throw std::system_error(error.code(), concat("cannot make the output folder ", path_to_utf8(folder)));
      }
    }
    return open;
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
  detail::RunOutputs written_;
  detail::FolderRef output_root_;  ///< the output folder, once opened
  detail::FileRecoveryContext context_;
  std::unordered_map<std::size_t, std::size_t> in_flight_keys_;  ///< key hash: outputs in flight
  std::shared_ptr<const JobFolder> folder_;                       ///< of the files being listed
  fs::path relative_;                                             ///< of folder_, below the start
  bool folder_unmade_ = false;  ///< folder_'s output folder not made yet: its files are named here
  detail::NativeString key_prefix_;  ///< of the keys of folder_'s outputs
  detail::NativeString key_;
  WalkSummary summary_;
  std::uint64_t files_done_ = 0;
  bool stopped_ = false;
  const std::size_t batch_limit_;
  Batch batch_;  ///< files gathered, not yet handed to the pool
  // Last: destroyed first, so that no job outlives what it uses; files
  // still in flight then are dropped with their temporary files.
  detail::OrderedPool<Batch> pool_;
};

}  // namespace

WalkSummary walk_and_decrypt(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                             const WalkOptions& options) {
  const detail::LogForwarder log_msg(log_callback);
  if (options.suffix.empty()) {
    log_msg("Refusing to decrypt: the encryption suffix is empty, so every file would be taken for an encrypted one.");
    return {};
  }
  TreeDecryptor decryptor(startpath, keystream, log_msg, options);
  detail::walk_open_tree(
      startpath,
      [&](const detail::FolderRef& folder, const fs::path& name) { return decryptor.visit(folder, name); },
      [&](const fs::path& directory, const std::error_code& error) { decryptor.unlisted(directory, error); });
  decryptor.finish_all();
  return decryptor.summary();
}

std::size_t walk_and_decrypt(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                             std::string_view suffix) {
  WalkOptions options;
  options.suffix = std::string(suffix);
  return static_cast<std::size_t>(walk_and_decrypt(startpath, keystream, log_callback, options).processed);
}

namespace {

// The size of the regular file `name` in `directory`, links followed; none
// for anything else. `path` is room to build the path in, kept between calls.
std::optional<std::uint64_t> size_of_file_at(const fs::path& directory, const fs::path& name,
                                             detail::NativeString& path) {
#ifdef _WIN32
  (void)path;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(directory / name, error);
  if (error) return std::nullopt;
  return size;
#else
  // Built as a string: a count of a large tree stats every file.
  path.assign(directory.native());
  if (!path.empty() && path.back() != '/') path += '/';
  path += name.native();
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(entry.st_size);
#endif
}

}  // namespace

WalkTotals count_encrypted_files(const fs::path& startpath, std::string_view suffix, unsigned jobs) {
  WalkTotals totals;
  if (suffix.empty()) return totals;
  const detail::NativeString native = detail::native_suffix(suffix);
  // The names of one folder are listed here and their sizes read on the
  // pool's threads, a batch at a time.
  struct Names {
    fs::path directory;
    std::vector<fs::path> names;
  };
  const unsigned threads = jobs == 0 ? default_walk_jobs() : jobs;
  detail::OrderedPool<WalkTotals> pool(threads, batches_in_flight(threads), [&totals](const WalkTotals& part) {
    totals.files += part.files;
    totals.bytes += part.bytes;
    totals.largest = std::max(totals.largest, part.largest);
  });
  constexpr std::size_t kNamesPerBatch = 256;
  Names batch;
  const auto send = [&pool, &batch] {
    if (batch.names.empty()) return;
    auto held = std::make_shared<Names>(std::move(batch));
    batch = Names{};
    pool.submit([held] {
      WalkTotals part;
      detail::NativeString path;
      for (const fs::path& name : held->names) {
        ++part.files;
        if (const std::optional<std::uint64_t> size = size_of_file_at(held->directory, name, path)) {
          part.bytes += *size;
          part.largest = std::max(part.largest, *size);
        }
      }
      return part;
    });
  };
  detail::walk_tree(startpath, [&](const fs::path& directory, const fs::path& name) {
    if (!detail::ends_with_suffix(name.native(), native)) return true;
    if (directory != batch.directory || batch.names.size() >= kNamesPerBatch) {
      send();
      batch.directory = directory;
    }
    batch.names.push_back(name);
    return true;
  });
  send();
  pool.drain();
  return totals;
}

}  // namespace dadadev
