#include "dadadev/walk.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "atomic_output.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "detector_internal.hpp"
#include "directory_listing.hpp"
#include "file_signatures.hpp"
#include "input_file.hpp"
#include "log_forwarder.hpp"
#include "output_names.hpp"
#include "text.hpp"
#include "tree_walker.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::concat;

// Large enough to keep reads and writes efficient, small enough that memory
// stays flat whatever the file size.
constexpr std::size_t kBufferSize = 1 << 20;

// An output never replaces a file that itself bears the suffix: that is an
// encrypted file (the one being read, or a neighbour), the only intact copy.
void refuse_collision(const fs::path& target, const detail::NativeString& suffix) {
  std::error_code ignored;
  if (detail::ends_with_suffix(target.filename().native(), suffix) &&
      fs::symlink_status(target, ignored).type() != fs::file_type::not_found)
    throw std::runtime_error(concat(path_to_utf8(target),
                                    " already exists and bears the encryption suffix, so it is never written over"));
#ifdef _WIN32
  // Windows drops a trailing dot or blank and accepts a short 8.3 alias, so
  // the name given may stand for another one: judge the entry it resolves to.
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileExW(target.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  FindClose(find);
  const fs::path resolved = target.parent_path() / entry.cFileName;
  if (detail::ends_with_suffix(resolved.filename().native(), suffix))
    throw std::runtime_error(concat(path_to_utf8(target), " would replace ", path_to_utf8(resolved),
                                    ", which bears the encryption suffix, so it is never written over"));
#endif
}

// Thrown at a safe point once the cancel token is set: unwinding removes the
// temporary file of the output in hand (AtomicOutputFile); the walk then stops.
struct Interrupted {};

// The head of an output judged against its type: what the signature table
// looks at.
constexpr std::size_t kHeadLength = 4096;

// The decrypted head against the type the name says; only a head the
// keystream covers whole is judged.
SignatureVerdict judge_head(ByteView head, const std::string& extension, bool head_covered) {
  if (!head_covered || head.empty() || extension.empty() || !detail::has_signature(extension))
    return SignatureVerdict::unknown;
  return detail::signature_matches(head, extension) ? SignatureVerdict::match : SignatureVerdict::mismatch;
}

// Bytes of a file of `size` under inferred blocks.
std::uint64_t inferred_bytes(const Keystream& keystream, const KeystreamOrigins& origins, std::uint64_t size) {
  std::uint64_t inferred = 0;
  for (std::size_t i = 0; i < origins.size() && i < keystream.size(); ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * CHUNK_SIZE;
    if (start >= size) break;
    if (origins[i].source != BlockSource::inferred) continue;
    const std::uint64_t length = std::min<std::uint64_t>(CHUNK_SIZE, size - start);
    inferred += keystream[i].size() >= KEYSTREAM_PERIOD ? length : std::min<std::uint64_t>(keystream[i].size(), length);
  }
  return inferred;
}

class TreeDecryptor {
 public:
  TreeDecryptor(const fs::path& start, const Keystream& keystream, const detail::LogForwarder& log_msg,
                const WalkOptions& options)
      : start_(start),
        keystream_(keystream),
        log_msg_(log_msg),
        options_(options),
        suffix_(detail::native_suffix(options.suffix)),
        buffer_(kBufferSize) {}

  // False once the walk is to stop.
  bool visit(const fs::path& directory, const fs::path& name) {
    if (!detail::ends_with_suffix(name.native(), suffix_)) return true;
    detail::OutputNames names = detail::output_names(directory, name.native(), suffix_.size());
    if (options_.cancel.cancelled()) return stop_at(names.file_path);
    const std::string file_label = path_to_utf8(names.file_path);
    log_msg_(concat("Found encrypted file: ", file_label));
    FileRecord record;
    record.file = names.file_path;
    try {
      if (!options_.output_folder.empty()) move_outputs(names, directory);
      handle(names, path_to_utf8(name), record);
    } catch (const Interrupted&) {
      return stop_at(names.file_path);
    } catch (const std::exception& error) {
      record.outcome = FileOutcome::failed;
      if (record.size == 0) record.size = detail::plain_file_size(names.file_path).value_or(0);
      record.output.clear();
      record.signature = SignatureVerdict::unknown;
      record.error = error.what();
      log_msg_(concat("  Error processing ", file_label, ": ", error.what()));
    }
    switch (record.outcome) {
      case FileOutcome::decrypted: ++summary_.fully_decrypted; ++summary_.processed; break;
      case FileOutcome::partial: ++summary_.partially_decrypted; ++summary_.processed; break;
      case FileOutcome::skipped: ++summary_.skipped; break;
      case FileOutcome::failed: ++summary_.failed; break;
    }
    if (!record.copy.empty()) ++summary_.copied_as_cleartext;
    if (options_.on_file) options_.on_file(record);
    ++progress_.files_done;
    report();
    return true;
  }

  [[nodiscard]] const WalkSummary& summary() const noexcept { return summary_; }

 private:
  bool stop_at(const fs::path& file_path) {
    summary_.interrupted = true;
    summary_.stopped_at = file_path;
    return false;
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
  // anything but a folder on the way (a link above all) stops the file.
  void make_folders(const fs::path& relative) const {
    fs::path folder = options_.output_folder;
    for (const fs::path& part : relative) {
      if (part == ".") continue;
      folder /= part;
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

  void handle(const detail::OutputNames& names, const std::string& file_name, FileRecord& record) {
    if (names.file_path_decrypted.filename().empty())
      throw std::runtime_error("the name holds nothing but the encryption suffix");
    const std::string extension = detail::lower_ascii(path_to_utf8(fs::path(names.extension)));

    // A complete output of the encrypted file's size was renamed into place
    // whole by an earlier run: it is finished.
    if (options_.skip_existing) {
      const std::optional<std::uint64_t> size = detail::plain_file_size(names.file_path);
      const std::optional<std::uint64_t> done = detail::plain_file_size(names.file_path_decrypted);
      if (size && done && *size == *done) {
        log_msg_(concat("  Skipped: ", path_to_utf8(names.file_path_decrypted), " already exists."));
        record.outcome = FileOutcome::skipped;
        record.output = names.file_path_decrypted;
        account(record, *size);
        return;
      }
    }

    // Only regular files are read: a FIFO would block the walk, a link to a
    // device would never end.
    detail::InputFile input(names.file_path, detail::InputFile::Kind::regular_only);
    record.size = input.size();
    const bool encrypted = detail::judge_encrypted(input, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ,
                                                   path_to_utf8(fs::path(names.extension)));
    log_msg_(concat("  Checking if encrypted: ", encrypted ? "True" : "False"));

    if (!encrypted) {
      log_msg_(concat("  Making a copy of ", file_name, " as it does not appear to be encrypted: ",
                      path_to_utf8(names.copy_path)));
      refuse_collision(names.copy_path, suffix_);
      input.rewind();
      stream(input, names.copy_path, false);
      record.copy = names.copy_path;
    }

    // Coverage is known from the size before anything is written, so that a
    // partial result never appears under the name of a complete one. The
    // size is the one taken on opening: reading stops there.
    input.rewind();
    const std::uint64_t size = input.size();
    const bool covered = covers(keystream_, size);
    const fs::path& output_path = covered ? names.file_path_decrypted : names.partial_path;
    const std::string output_label = path_to_utf8(output_path);
    if (!covered)
      log_msg_(concat("  WARNING: only partial keystream coverage available for ", file_name,
                      " -- some bytes could not be recovered and are still encrypted. Saving as ", output_label));
    refuse_collision(output_path, suffix_);
    stream(input, output_path, true);
    record.output = output_path;
    account(record, size);

    if (covered) {
      log_msg_(concat("  Decrypted ", output_label, " successfully."));
      record.outcome = FileOutcome::decrypted;
    } else {
      log_msg_(concat("  Partially decrypted ", output_label, "."));
      record.outcome = FileOutcome::partial;
    }
    const bool head_covered = covered_bytes(keystream_, head_.size()) == head_.size();
    record.signature = judge_head(head_, extension, head_covered);
    if (record.signature == SignatureVerdict::mismatch)
      log_msg_(concat("  Note: the decrypted head is not a valid ", path_to_utf8(fs::path(names.extension)),
                      " header: the file may be of another type, not have been encrypted, or the keystream be wrong."));
  }

  void account(FileRecord& record, std::uint64_t size) const {
    record.size = size;
    record.covered_bytes = covered_bytes(keystream_, size);
    record.inferred_bytes = inferred_bytes(keystream_, options_.origins, size);
  }

  // Copies `input` from its start to `target`, decrypting on the way when
  // `decrypt` (the decrypted head is kept for the report). The target
  // appears only once complete and only when the file kept the size it had
  // on opening; otherwise, and when the walk is cancelled, the temporary
  // file goes and the target is left as it was.
  void stream(detail::InputFile& input, const fs::path& target, bool decrypt) {
    detail::AtomicOutputFile output(target);
    std::uint64_t offset = 0;
    if (decrypt) head_.clear();
    for (;;) {
      if (options_.cancel.cancelled()) throw Interrupted{};
      const std::size_t got = input.read(buffer_);
      if (got == 0) break;
      const std::span<std::uint8_t> piece = std::span(buffer_).first(got);
      if (decrypt) {
        decrypt_at(piece, piece, offset, keystream_);
        if (head_.size() < kHeadLength)
          head_.insert(head_.end(), piece.begin(), piece.begin() + std::min(got, kHeadLength - head_.size()));
        progress_.bytes_done += got;
        report();
      }
      output.write(piece);
      offset += got;
    }
    if (offset != input.size() || input.size_changed())
      throw std::runtime_error("the file changed size while it was being read");
    output.commit(false);
  }

  void report() {
    if (options_.on_progress) options_.on_progress(progress_);
  }

  const fs::path& start_;
  const Keystream& keystream_;
  const detail::LogForwarder& log_msg_;
  const WalkOptions& options_;
  const detail::NativeString suffix_;
  Bytes buffer_;
  Bytes head_;
  fs::path made_folder_;  ///< the output folder last made or checked
  WalkSummary summary_;
  WalkProgress progress_;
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
  detail::walk_tree(startpath,
                    [&](const fs::path& directory, const fs::path& name) { return decryptor.visit(directory, name); });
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
