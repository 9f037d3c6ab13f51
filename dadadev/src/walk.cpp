#include "dadadev/walk.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "atomic_output.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "detector_internal.hpp"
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

class TreeDecryptor {
 public:
  TreeDecryptor(const Keystream& keystream, const detail::LogForwarder& log_msg, const WalkOptions& options)
      : keystream_(keystream),
        log_msg_(log_msg),
        options_(options),
        suffix_(detail::native_suffix(options.suffix)),
        buffer_(kBufferSize) {}

  // False once the walk is to stop.
  bool visit(const fs::path& directory, const fs::path& name) {
    if (!detail::ends_with_suffix(name.native(), suffix_)) return true;
    const detail::OutputNames names = detail::output_names(directory, name.native(), suffix_.size());
    if (options_.cancel.cancelled()) return stop_at(names.file_path);
    const std::string file_label = path_to_utf8(names.file_path);
    log_msg_(concat("Found encrypted file: ", file_label));
    try {
      handle(names, path_to_utf8(name));
      ++summary_.processed;
    } catch (const Interrupted&) {
      return stop_at(names.file_path);
    } catch (const std::exception& error) {
      ++summary_.failed;
      log_msg_(concat("  Error processing ", file_label, ": ", error.what()));
    }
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

  void handle(const detail::OutputNames& names, const std::string& file_name) {
    if (names.file_path_decrypted.filename().empty())
      throw std::runtime_error("the name holds nothing but the encryption suffix");

    // Only regular files are read: a FIFO would block the walk, a link to a
    // device would never end.
    detail::InputFile input(names.file_path, detail::InputFile::Kind::regular_only);
    const bool encrypted = detail::judge_encrypted(input, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ,
                                                   path_to_utf8(fs::path(names.extension)));
    log_msg_(concat("  Checking if encrypted: ", encrypted ? "True" : "False"));

    if (!encrypted) {
      log_msg_(concat("  Making a copy of ", file_name, " as it does not appear to be encrypted: ",
                      path_to_utf8(names.copy_path)));
      refuse_collision(names.copy_path, suffix_);
      input.rewind();
      stream(input, names.copy_path, false);
      ++summary_.copied_as_cleartext;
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

    if (covered) {
      log_msg_(concat("  Decrypted ", output_label, " successfully."));
      ++summary_.fully_decrypted;
    } else {
      log_msg_(concat("  Partially decrypted ", output_label, "."));
      ++summary_.partially_decrypted;
    }
  }

  // Copies `input` from its start to `target`, decrypting on the way when
  // `decrypt`. The target appears only once complete and only when the file
  // kept the size it had on opening; otherwise, and when the walk is
  // cancelled, the temporary file goes and the target is left as it was.
  void stream(detail::InputFile& input, const fs::path& target, bool decrypt) {
    detail::AtomicOutputFile output(target);
    std::uint64_t offset = 0;
    for (;;) {
      if (options_.cancel.cancelled()) throw Interrupted{};
      const std::size_t got = input.read(buffer_);
      if (got == 0) break;
      const std::span<std::uint8_t> piece = std::span(buffer_).first(got);
      if (decrypt) {
        decrypt_at(piece, piece, offset, keystream_);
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

  const Keystream& keystream_;
  const detail::LogForwarder& log_msg_;
  const WalkOptions& options_;
  const detail::NativeString suffix_;
  Bytes buffer_;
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
  TreeDecryptor decryptor(keystream, log_msg, options);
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
