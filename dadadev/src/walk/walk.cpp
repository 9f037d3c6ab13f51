#include "dadadev/walk.hpp"

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "dadadev/path_text.hpp"
#include "directory_listing.hpp"
#include "file_recovery.hpp"
#include "in_flight_names.hpp"
#include "in_order_commit.hpp"
#include "listed_tree.hpp"
#include "log_forwarder.hpp"
#include "ordered_pool.hpp"
#include "output_folders.hpp"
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
  detail::InFlightNames::Keys keys{};
  detail::OutputNames names;
  detail::FileWork work;
  bool named = false;  ///< names made and the found line given already
  bool ready = false;  ///< judged already (it failed before it could be read)
};
using Batch = std::vector<FileJob>;

// Walks the tree on the calling thread and hands each encrypted file to a
// pool of threads; their work is committed here in walk order
// (InOrderCommit). Files whose outputs may meet (the same name, letter case
// aside; a name judged by what exists) wait until the files before them are
// done (InFlightNames).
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
        output_folders_(options.output_folder),
        commit_(log_msg, options, written_),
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
    if (commit_.stopped()) return false;
    if (!detail::ends_with_suffix(name.native(), suffix_)) return true;
    if (options_.cancel.cancelled()) {
      settle();
      if (!commit_.stopped()) commit_.stop_at(folder->path_of(name.native()));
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
    job.keys = in_flight_.keys(job.outputs, suffix_, alone);
    if (alone || in_flight_.meets(job.keys)) settle();
    in_flight_.add(job.keys);
    batch_.push_back(std::move(job));
    if (alone) settle();
    if (batch_.size() >= batch_limit_) send_batch();
    return !commit_.stopped();
  }

  // A folder that cannot be listed: nothing below it is handled, and that
  // is said in walk order, after the files before it, and counted.
  void unlisted(const fs::path& directory, const std::error_code& error) {
    if (commit_.stopped()) return;
    settle();
    if (commit_.stopped()) return;
    commit_.unlisted(directory, error);
  }

  // Finishes the files still in flight; after this the summary is whole.
  void finish_all() { settle(); }

  [[nodiscard]] const WalkSummary& summary() const noexcept { return commit_.summary(); }

 private:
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

  // A file's turn, in walk order.
  void finish(FileJob& job) {
    in_flight_.forget(job.keys);
    if (commit_.commit(job.work, job.names.file_path)) report();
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
    in_flight_.enter(folder->outputs);
    folder_ = std::move(folder);
  }

  // Makes the output folder for the file in `job`, which fails if it cannot.
  // An output of a file still in flight may be about to take a folder's
  // name: that file is finished first, as in a walk of one file after the
  // other.
  void retry_folder(FileJob& job) {
    try {
      auto folder = std::make_shared<JobFolder>(*folder_);
      folder->out = output_folders_.make(relative_, [this](const fs::path& made) {
        if (in_flight_.holds(made)) settle();
      });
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

  void report() {
    if (!options_.on_progress) return;
    const WalkProgress progress{commit_.files_done(), bytes_read_.load(std::memory_order_relaxed)};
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
  detail::FileRecoveryContext context_;
  detail::OutputFolders output_folders_;
  detail::InOrderCommit commit_;
  detail::InFlightNames in_flight_;
  std::shared_ptr<const JobFolder> folder_;  ///< of the files being listed
  fs::path relative_;                        ///< of folder_, below the start
  bool folder_unmade_ = false;  ///< folder_'s output folder not made yet: its files are named here
  const std::size_t batch_limit_;
  Batch batch_;  ///< files gathered, not yet handed to the pool
  // Last: destroyed first, so that no job outlives what it uses; files
  // still in flight then are dropped with their temporary files.
  detail::OrderedPool<Batch> pool_;
};

// The walk of `walk_tree(visit, unlisted)`, which walks the start folder.
template <class WalkTree>
WalkSummary decrypt_tree(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                         const WalkOptions& options, const WalkTree& walk_tree) {
  const detail::LogForwarder log_msg(log_callback);
  if (options.suffix.empty()) {
    log_msg("Refusing to decrypt: the encryption suffix is empty, so every file would be taken for an encrypted one.");
    return {};
  }
  TreeDecryptor decryptor(startpath, keystream, log_msg, options);
  walk_tree([&](const detail::FolderRef& folder, const fs::path& name) { return decryptor.visit(folder, name); },
            [&](const fs::path& directory, const std::error_code& error) { decryptor.unlisted(directory, error); });
  decryptor.finish_all();
  return decryptor.summary();
}

}  // namespace

WalkSummary walk_and_decrypt(const fs::path& startpath, const Keystream& keystream, const LogCallback& log_callback,
                             const WalkOptions& options) {
  return decrypt_tree(startpath, keystream, log_callback, options,
                      [&startpath](const detail::OpenTreeVisit& visit, const detail::UnlistedDirectory& unlisted) {
                        detail::walk_open_tree(startpath, visit, unlisted);
                      });
}

WalkSummary detail::walk_and_decrypt(TreeListing&& listing, const Keystream& keystream,
                                     const LogCallback& log_callback, const WalkOptions& options) {
  return decrypt_tree(listing.start(), keystream, log_callback, options,
                      [&listing](const OpenTreeVisit& visit, const UnlistedDirectory& unlisted) {
                        walk_listed_tree(std::move(listing), visit, unlisted);
                      });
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
