#include "file_recovery.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "detector_internal.hpp"
#include "directory_listing.hpp"
#include "file_signatures.hpp"
#include "input_file.hpp"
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
void refuse_collision(const fs::path& target, const NativeString& suffix) {
  std::error_code ignored;
  if (ends_with_suffix(target.filename().native(), suffix) &&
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
    inferred += keystream[i].size() >= KEYSTREAM_PERIOD ? length : std::min<std::uint64_t>(keystream[i].size(), length);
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

class FileRecovery {
 public:
  FileRecovery(const OutputNames& names, const FileRecoveryContext& context, FileWork& work)
      : names_(names), context_(context), work_(work), record_(work.record) {}

  void run() {
    if (names_.file_path_decrypted.filename().empty())
      throw std::runtime_error("the name holds nothing but the encryption suffix");
    const std::string extension = lower_ascii(path_to_utf8(fs::path(names_.extension)));
    const std::string file_name = path_to_log(names_.file_path.filename());

    // A complete output of the encrypted file's size was renamed into place
    // whole by an earlier run: it is finished.
    if (context_.options.skip_existing) {
      const std::optional<std::uint64_t> size = plain_file_size(names_.file_path);
      const std::optional<std::uint64_t> done = plain_file_size(names_.file_path_decrypted);
      if (size && done && *size == *done) {
        say(concat("  Skipped: ", path_to_log(names_.file_path_decrypted), " already exists."));
        record_.outcome = FileOutcome::skipped;
        record_.output = names_.file_path_decrypted;
        account(*size);
        return;
      }
    }

    // Only regular files are read: a FIFO would block the walk, a link to a
    // device would never end.
    InputFile input(names_.file_path, InputFile::Kind::regular_only);
    record_.size = input.size();
    BufferLease buffer(context_.buffers);
    // A file that fits the buffer is read once, judged and written from it:
    // most files of a tree are small, and each call to the system counts.
    const bool whole = input.size() <= buffer.get().size();
    std::span<std::uint8_t> content;
    if (whole) content = buffer.get().first(input.read(buffer.get()));
    const std::string extension_text = path_to_utf8(fs::path(names_.extension));
    const bool encrypted =
        whole ? judge_encrypted(content, input.size(), DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ, extension_text)
              : judge_encrypted(input, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ, extension_text);
    say(concat("  Checking if encrypted: ", encrypted ? "True" : "False"));

    if (!encrypted) {
      say(concat("  Making a copy of ", file_name, " as it does not appear to be encrypted: ",
                 path_to_log(names_.copy_path)));
      refuse_collision(names_.copy_path, context_.suffix);
      if (whole) {
        write_whole(input, content, names_.copy_path, false);
      } else {
        input.rewind();
        stream(input, buffer.get(), names_.copy_path, false);
      }
      record_.copy = names_.copy_path;
    }

    // Coverage is known from the size before anything is written, so that a
    // partial result never appears under the name of a complete one. The
    // size is the one taken on opening: reading stops there.
    input.rewind();
    const std::uint64_t size = input.size();
    const Keystream& keystream = context_.keystream;
    const bool covered = covers(keystream, size);
    const fs::path& output_path = covered ? names_.file_path_decrypted : names_.partial_path;
    const std::string output_label = path_to_log(output_path);
    if (!covered)
      say(concat("  WARNING: only partial keystream coverage available for ", file_name,
                 " -- some bytes could not be recovered and are still encrypted. Saving as ", output_label));
    refuse_collision(output_path, context_.suffix);
    if (whole)
      write_whole(input, content, output_path, true);
    else
      stream(input, buffer.get(), output_path, true);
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
  }

 private:
  void say(std::string line) { say_to(context_, work_, std::move(line)); }

  void account(std::uint64_t size) {
    record_.size = size;
    record_.covered_bytes = covered_bytes(context_.keystream, size);
    record_.inferred_bytes = inferred_bytes(context_.keystream, context_.options.origins, size);
  }

  // The same as stream() for a file read whole into `content`: decrypted
  // there in place when `decrypt`.
  void write_whole(InputFile& input, std::span<std::uint8_t> content, const fs::path& target, bool decrypt) {
    if (context_.options.cancel.cancelled()) throw Interrupted{};
    auto output = std::make_unique<AtomicOutputFile>(target);
    if (decrypt) {
      decrypt_at(content, content, 0, context_.keystream);
      // In the buffer, held until the file is done.
      head_ = ByteView(content).first(std::min(content.size(), kHeadLength));
      context_.bytes_read.fetch_add(content.size(), std::memory_order_relaxed);
      if (context_.after_buffer) context_.after_buffer();
    }
    output->write(content);
    keep(input, content.size(), std::move(output), decrypt);
  }

  // An output written whole is kept for committing only when the file kept
  // the size it had on opening.
  void keep(InputFile& input, std::uint64_t written, std::unique_ptr<AtomicOutputFile> output, bool decrypt) {
    if (written != input.size() || input.size_changed())
      throw std::runtime_error("the file changed size while it was being read");
    if (context_.live_log) {
      output->commit(false);
      return;
    }
    if (context_.link_ahead) output->link_ahead();
    work_.outputs.push_back(PendingOutput{work_.lines.size(), !decrypt, std::move(output)});
  }

  // Copies `input` from its start to a temporary file for `target`,
  // decrypting on the way when `decrypt` (the decrypted head is kept for the
  // verdict). The output is kept for committing only when the file kept the
  // size it had on opening; otherwise, and when the walk is cancelled, the
  // temporary file goes.
  void stream(InputFile& input, std::span<std::uint8_t> buffer, const fs::path& target, bool decrypt) {
    auto output = std::make_unique<AtomicOutputFile>(target);
    std::uint64_t offset = 0;
    for (;;) {
      if (context_.options.cancel.cancelled()) throw Interrupted{};
      const std::size_t got = input.read(buffer);
      if (got == 0) break;
      const std::span<std::uint8_t> piece = buffer.first(got);
      if (decrypt) {
        decrypt_at(piece, piece, offset, context_.keystream);
        if (head_copy_.size() < kHeadLength)
          head_copy_.insert(head_copy_.end(), piece.begin(),
                            piece.begin() + std::min(got, kHeadLength - head_copy_.size()));
        head_ = head_copy_;
        context_.bytes_read.fetch_add(got, std::memory_order_relaxed);
        if (context_.after_buffer) context_.after_buffer();
      }
      output->write(piece);
      offset += got;
    }
    keep(input, offset, std::move(output), decrypt);
  }

  const OutputNames& names_;
  const FileRecoveryContext& context_;
  FileWork& work_;
  FileRecord& record_;
  ByteView head_;    ///< the decrypted head: in the read buffer, or in head_copy_
  Bytes head_copy_;  ///< the head of a file streamed through the buffer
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

void recover_file(const OutputNames& names, const FileRecoveryContext& context, FileWork& work) {
  try {
    FileRecovery(names, context, work).run();
  } catch (const Interrupted&) {
    work.interrupted = true;
  } catch (const std::exception& error) {
    mark_failed(work.record, error.what());
    say_to(context, work, error_line(names.file_path, error.what()));
  }
}

}  // namespace dadadev::detail
