#include "file_recovery.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "dadadev/ascii.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "detector_internal.hpp"
#include "directory_listing.hpp"
#include "file_signatures.hpp"
#include "input_file.hpp"
#include "open_folder.hpp"
#include "text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

// Large enough to keep reads and writes efficient, small enough that memory
// stays flat whatever the file size.
constexpr std::size_t kBufferSize = 1 << 20;

// The head of an output judged against its type: what the signature table
// looks at.
constexpr std::size_t kHeadLength = 4096;

// Thrown at a safe point once the cancel token is set: unwinding removes the
// temporary file of the output in hand (AtomicOutputFile).
struct Interrupted {};

// An output never replaces a file that itself bears the suffix: that is an
// encrypted file (the one being read, or a neighbour), the only intact copy.
void refuse_collision(const fs::path& target, const NativeString& name, const OpenFolder& folder,
                      const NativeString& suffix) {
  if (ends_with_suffix(name, suffix) && entry_status(folder, name))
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
  if (ends_with_suffix(resolved.filename().native(), suffix))
    throw std::runtime_error(concat(path_to_utf8(target), " would replace ", path_to_utf8(resolved),
                                    ", which bears the encryption suffix, so it is never written over"));
#endif
}

// The decrypted head against the type the name says; only a head the
// keystream covers whole is judged.
SignatureVerdict judge_head(ByteView head, const std::string& extension, bool head_covered) {
  if (!head_covered || head.empty() || extension.empty() || !has_signature(extension))
    return SignatureVerdict::unknown;
  return signature_matches(head, extension) ? SignatureVerdict::match : SignatureVerdict::mismatch;
}

// Bytes of a file of `size` under inferred blocks.
std::uint64_t inferred_bytes(const Keystream& keystream, const KeystreamOrigins& origins, std::uint64_t size) {
  std::uint64_t inferred = 0;
  for (std::size_t i = 0; i < origins.size() && i < keystream.size(); ++i) {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * CHUNK_SIZE;
    if (start >= size) break;
    if (origins[i].source != BlockSource::inferred) continue;
    const std::uint64_t length = std::min<std::uint64_t>(CHUNK_SIZE, size - start);
    inferred += chunk_bytes_covered(keystream[i].size(), length);
  }
  return inferred;
}

void say_to(const FileRecoveryContext& context, FileWork& work, std::string line) {
  if (context.live_log)
    (*context.live_log)(line);
  else
    work.lines.push_back(std::move(line));
}

// A buffer of the pool for as long as one file is read.
class BufferLease {
 public:
  explicit BufferLease(BufferPool& pool) : pool_(pool), buffer_(pool.take()) {}
  ~BufferLease() { pool_.give(std::move(buffer_)); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  [[nodiscard]] std::span<std::uint8_t> get() noexcept { return buffer_; }

 private:
  BufferPool& pool_;
  Bytes buffer_;
};

// The encrypted file's bytes from its start, as each output reads them. A
// file that fits the buffer is read once, judged and written from there:
// most files of a tree are small, and each call to the system counts. A
// larger one is read through the buffer again for each output.
class FileBytes {
 public:
  FileBytes(InputFile& input, std::span<std::uint8_t> buffer)
      : input_(input), buffer_(buffer), whole_(input.size() <= buffer.size()) {
    if (whole_) held_ = buffer.first(input.read(buffer));
  }

  [[nodiscard]] InputFile& input() noexcept { return input_; }

  [[nodiscard]] bool looks_encrypted(const std::string& extension) {
    return whole_ ? judge_encrypted(held_, input_.size(), DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ, extension)
                  : judge_encrypted(input_, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ, extension);
  }

  // Hands `use` the bytes piece by piece with their offsets, in the buffer
  // where it may change them (decrypt them in place), and gives how many
  // there were. The token is polled before each read: a file held whole is
  // not read again.
  template <class Use>
  std::uint64_t each_piece(const CancelToken& cancel, Use&& use) {
    if (whole_) {
      use(held_, 0);
      return held_.size();
    }
    input_.rewind();
    std::uint64_t offset = 0;
    for (;;) {
      if (cancel.cancelled()) throw Interrupted{};
      const std::size_t got = input_.read(buffer_);
      if (got == 0) break;
      use(buffer_.first(got), offset);
      offset += got;
    }
    return offset;
  }

 private:
  InputFile& input_;
  std::span<std::uint8_t> buffer_;
  bool whole_;
  std::span<std::uint8_t> held_;  ///< the whole file, when it fits the buffer
};

class FileRecovery {
 public:
  FileRecovery(const OutputNames& names, const FileSite& site, const FileRecoveryContext& context, FileWork& work)
      : names_(names), site_(site), context_(context), work_(work), record_(work.record) {}

  void run() {
    if (names_.file_path_decrypted.filename().empty())
      throw std::runtime_error("the name holds nothing but the encryption suffix");
    const std::string extension = lower_ascii(path_to_utf8(fs::path(names_.extension)));
    const std::string file_name = path_to_log(names_.file_path.filename());
    if (context_.options.skip_existing && finished_before()) return;

    // Only regular files are read: a FIFO would block the walk, a link to a
    // device would never end.
    InputFile input(*site_.folder, site_.name, InputFile::Kind::regular_only);
    access_ = input.access();
    record_.size = input.size();
    BufferLease buffer(context_.buffers);
    FileBytes bytes(input, buffer.get());
    const bool encrypted = bytes.looks_encrypted(path_to_utf8(fs::path(names_.extension)));
    say(concat("  Checking if encrypted: ", encrypted ? "True" : "False"));
    // Only what looks encrypted replaces a file at its output name (an
    // earlier run's output): anything else there may be the user's own.
    replace_ = encrypted;
    if (!encrypted) copy_as_cleartext(bytes, file_name);
    decrypt(bytes, file_name, extension);
  }

 private:
  void say(std::string line) { say_to(context_, work_, std::move(line)); }

  // A complete output of the encrypted file's size was renamed into place
  // whole by an earlier run: the file is finished.
  bool finished_before() {
    const std::optional<EntryStatus> source = entry_status(*site_.folder, site_.name);
    const std::optional<EntryStatus> done = entry_status(*site_.outputs, site_.files.decrypted);
    if (!source || !done || !source->regular || !done->regular || source->size != done->size) return false;
    say(concat("  Skipped: ", path_to_log(names_.file_path_decrypted), " already exists."));
    // This file's output as much as a new one: no later file replaces it.
    context_.written.add(done->identity, names_.file_path);
    record_.outcome = FileOutcome::skipped;
    record_.output = names_.file_path_decrypted;
    account(source->size);
    return true;
  }

  // A file that does not look encrypted is kept as it is too, under the
  // copy's name, beside the output.
  void copy_as_cleartext(FileBytes& bytes, const std::string& file_name) {
    say(concat("  Making a copy of ", file_name, " as it does not appear to be encrypted: ",
               path_to_log(names_.copy_path)));
    const Target copy = free_to_write(names_.copy_path, site_.files.copy, file_name, bytes.input(), false);
    if (copy == Target::there) record_.copy = names_.copy_path;
    if (copy == Target::free) {
      write_output(bytes, site_.files.copy, false);
      record_.copy = names_.copy_path;
    }
  }

  // The decrypted output, under the name its coverage gives it, and the
  // decrypted head's verdict.
  void decrypt(FileBytes& bytes, const std::string& file_name, const std::string& extension) {
    // Coverage is known from the size before anything is written, so that a
    // partial result never appears under the name of a complete one. The
    // size is the one taken on opening: reading stops there.
    const std::uint64_t size = bytes.input().size();
    const Keystream& keystream = context_.keystream;
    const bool covered = covers(keystream, size);
    const fs::path& output_path = covered ? names_.file_path_decrypted : names_.partial_path;
    const NativeString& output_name = covered ? site_.files.decrypted : site_.files.partial;
    const std::string output_label = path_to_log(output_path);
    if (!covered)
      say(concat("  WARNING: only partial keystream coverage available for ", file_name,
                 " -- some bytes could not be recovered and are still encrypted. Saving as ", output_label));
    const Target output = free_to_write(output_path, output_name, file_name, bytes.input(), true);
    if (output == Target::kept) {
      // Nothing lost, but the file is not recovered: the run says so.
      account(size);
      mark_kept();
      return;
    }
    if (output == Target::there)
      context_.bytes_read.fetch_add(size, std::memory_order_relaxed);
    else
      write_output(bytes, output_name, true);
    record_.output = output_path;
    account(size);

    if (covered) {
      say(concat("  Decrypted ", output_label, " successfully."));
      record_.outcome = FileOutcome::decrypted;
    } else {
      say(concat("  Partially decrypted ", output_label, "."));
      record_.outcome = FileOutcome::partial;
    }
    const bool head_covered = covered_bytes(keystream, head_.size()) == head_.size();
    record_.signature = judge_head(head_, extension, head_covered);
    if (record_.signature == SignatureVerdict::mismatch)
      say(concat("  Note: the decrypted head is not a valid ", path_to_log(fs::path(names_.extension)),
                 " header: the file may be of another type, not have been encrypted, or the keystream be wrong."));
    if (!kept_.empty()) mark_kept();
  }

  enum class Target {
    free,   ///< to be written
    there,  ///< a file there holds what would be written already (an earlier run's output)
    kept,   ///< another entry there is kept
  };

  // Whether the output `name` may be written: never over an encrypted file
  // nor over an output this run wrote for another file (both fail the file);
  // over an entry already there only when the file looks encrypted. Else
  // that entry is kept, with a line, unless it holds what would be written.
  Target free_to_write(const fs::path& target, const NativeString& name, const std::string& file_name,
                       InputFile& input, bool decrypt) {
    refuse_collision(target, name, *site_.outputs, context_.suffix);
    const std::optional<EntryStatus> there = entry_status(*site_.outputs, name);
    if (!there) return Target::free;
    if (const std::optional<fs::path> writer = context_.written.writer_of(there->identity))
      throw std::runtime_error(concat("its output name ", path_to_utf8(target), " was already written for ",
                                      path_to_utf8(*writer), " in this run"));
    if (replace_) return Target::free;
    if (there->regular && there->size == input.size() && holds_output(name, input, decrypt)) {
      context_.written.add(there->identity, names_.file_path);
      return Target::there;
    }
    say(concat("  Kept ", path_to_log(target), ": a file is already there and ", file_name,
               " does not look encrypted, so it is not replaced."));
    if (kept_.empty()) kept_ = target;
    return Target::kept;
  }

  // Whether the file `name` among the outputs holds the bytes of `input`
  // (decrypted when `decrypt`): a rerun finds its earlier output so. The
  // decrypted head is kept for the verdict.
  bool holds_output(const NativeString& name, InputFile& input, bool decrypt) {
    InputFile there(*site_.outputs, name, InputFile::Kind::regular_only);
    if (there.size() != input.size()) return false;
    constexpr std::size_t kPiece = 64 * 1024;
    Bytes mine(kPiece), theirs(kPiece);
    input.rewind();
    std::uint64_t offset = 0;
    bool same = true;
    while (same) {
      const std::size_t got = input.read(mine);
      if (got == 0) break;
      if (there.read(std::span(theirs).first(got)) != got) {
        same = false;
        break;
      }
      const std::span<std::uint8_t> piece = std::span(mine).first(got);
      if (decrypt) {
        decrypt_at(piece, piece, offset, context_.keystream);
        keep_head(piece);
      }
      same = std::equal(piece.begin(), piece.end(), theirs.begin());
      offset += got;
    }
    input.rewind();
    if (!same) forget_head();
    return same;
  }

  // The file counts as failed: a file at an output name was kept.
  void mark_kept() {
    record_.outcome = FileOutcome::failed;
    record_.signature = SignatureVerdict::unknown;
    record_.error = concat("a file is already at ", path_to_utf8(kept_),
                           " and the file does not look encrypted: that file is kept, not replaced");
  }

  void account(std::uint64_t size) {
    record_.size = size;
    record_.covered_bytes = covered_bytes(context_.keystream, size);
    record_.inferred_bytes = inferred_bytes(context_.keystream, context_.options.origins, size);
  }

  // Writes the file from its start to a temporary file for `target`,
  // decrypting on the way when `decrypt` (the decrypted head is kept for the
  // verdict). The output is kept for committing only when the file kept the
  // size it had on opening; otherwise, and when the walk is cancelled, the
  // temporary file goes.
  void write_output(FileBytes& bytes, const NativeString& target, bool decrypt) {
    if (context_.options.cancel.cancelled()) throw Interrupted{};
    auto output = open_output(target);
    const std::uint64_t written =
        bytes.each_piece(context_.options.cancel, [&](std::span<std::uint8_t> piece, std::uint64_t offset) {
          if (decrypt) {
            decrypt_at(piece, piece, offset, context_.keystream);
            keep_head(piece);
            context_.bytes_read.fetch_add(piece.size(), std::memory_order_relaxed);
            if (context_.after_buffer) context_.after_buffer();
          }
          output->write(piece);
        });
    keep(bytes.input(), written, std::move(output), decrypt);
  }

  // The decrypted head, copied as it comes: the buffer is read into again.
  void keep_head(ByteView piece) {
    const std::size_t wanted = kHeadLength - std::min(kHeadLength, head_.size());
    head_.insert(head_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), wanted)));
  }
  void forget_head() { head_.clear(); }

  // An output written whole is kept for committing only when the file kept
  // the size it had on opening.
  void keep(InputFile& input, std::uint64_t written, std::unique_ptr<AtomicOutputFile> output, bool decrypt) {
    if (written != input.size() || input.size_changed())
      throw std::runtime_error("the file changed size while it was being read");
    if (context_.live_log) {
      commit_output(*output, replace_, names_.file_path, context_.written);
      return;
    }
    if (context_.link_ahead) output->link_ahead();
    work_.outputs.push_back(PendingOutput{work_.lines.size(), !decrypt, replace_, std::move(output)});
  }

  // An output in the outputs' folder, readable by no more than the file.
  std::unique_ptr<AtomicOutputFile> open_output(const NativeString& name) {
    auto output = std::make_unique<AtomicOutputFile>(site_.outputs, name);
    if (access_) output->match_access(*access_);
    return output;
  }

  const OutputNames& names_;
  const FileSite& site_;
  const FileRecoveryContext& context_;
  FileWork& work_;
  FileRecord& record_;
  Bytes head_;  ///< the decrypted head, up to kHeadLength bytes
  std::optional<InputFile::Access> access_;  ///< of the encrypted file, for its outputs
  bool replace_ = true;  ///< an output may replace an entry at its name
  fs::path kept_;        ///< the first entry kept at an output name
};

}  // namespace

Bytes BufferPool::take() {
  {
    const std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Bytes buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  return Bytes(kBufferSize);
}

void BufferPool::give(Bytes buffer) {
  const std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

void mark_failed(FileRecord& record, const std::string& reason) {
  record.outcome = FileOutcome::failed;
  if (record.size == 0) record.size = plain_file_size(record.file).value_or(0);
  record.output.clear();
  record.signature = SignatureVerdict::unknown;
  record.error = reason;
}

std::string error_line(const fs::path& file, std::string_view reason) {
  return concat("  Error processing ", path_to_log(file), ": ", escape_for_log(reason));
}

void commit_output(AtomicOutputFile& output, bool replace, const fs::path& file, RunOutputs& written) {
  try {
    output.commit(false, replace);
  } catch (const std::system_error& error) {
    if (replace || error.code() != std::errc::file_exists) throw;
    throw std::runtime_error(concat(path_to_utf8(output.final_path()),
                                    " appeared while the file was handled and is kept, not replaced"));
  }
  written.add(output, file);
}

void recover_file(const OutputNames& names, const FileSite& site, const FileRecoveryContext& context, FileWork& work) {
  try {
    FileRecovery(names, site, context, work).run();
  } catch (const Interrupted&) {
    work.interrupted = true;
  } catch (const std::exception& error) {
    mark_failed(work.record, error.what());
    say_to(context, work, error_line(names.file_path, error.what()));
  }
}

}  // namespace dadadev::detail
