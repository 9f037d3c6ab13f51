#pragma once
// Files the tool writes for the user besides the recovery outputs: the run
// report, a saved keystream, a saved log. All of them are made here, one way.
//
// A target is refused, before anything is written and again at the moment
// the finished file takes its name, when it is:
//   - a symbolic link (even a dangling one): never written through nor
//     replaced (at the final rename a link swapped in meanwhile is replaced
//     itself, which writes nothing through it);
//   - anything but a regular file (folder, FIFO, socket, device);
//   - named as an encrypted file: its name ends with a suffix of the run
//     (".krel" always), letter case aside. By name, not by the detector: the
//     detector judges any compressed file, a saved keystream included,
//     "encrypted", and a name is what a typo gets wrong;
//   - an input of the run: one of its files (compared by identity, device
//     and inode or volume and file ID, so another name or a hard link is
//     caught), or an existing file below a folder the run reads or writes
//     (START, a reference folder, the output folder). A new name there is
//     allowed: nothing is replaced.
// The bytes go to a new temporary file beside the target (".dadadev-" + 8 hex
// digits + ".tmp"), which is renamed over the target only once complete: a
// failure leaves the old file whole.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/error.hpp"

namespace dadadev {

/// What a file written for the user must never replace.
struct WriteGuard {
  std::vector<std::filesystem::path> inputs;   ///< files the run reads
  std::vector<std::filesystem::path> folders;  ///< no existing file below them is replaced
  std::vector<std::string> suffixes;           ///< UTF-8; ".krel" applies always
};

/// Who may read a new file. On Windows a new file inherits its folder's ACL
/// whatever is asked here.
enum class FileAccess {
  shared,      ///< 0644 less the umask: a report, a log
  owner_only,  ///< 0600 less the umask: a keystream, which decrypts the victim's files
};

/// Why `target` cannot be written, as a clause ("it is a symbolic link"), or
/// empty when it can. Also refused: a target naming no file, one whose folder
/// does not exist or (POSIX) cannot be written by this process.
[[nodiscard]] std::string unsafe_target_reason(const std::filesystem::path& target, const WriteGuard& guard);

/// A target refused by the checks above. what(): "cannot write {path}: {reason}".
class UnsafeTargetError : public Error {
 public:
  UnsafeTargetError(const std::filesystem::path& target, const std::string& reason);
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

/// A file written beside its target and renamed into place by commit().
/// Destroyed without commit(), the temporary file is removed and the target
/// is left as it was.
class SafeFileWriter {
 public:
  /// Checks `target` (UnsafeTargetError) and creates the temporary file
  /// (std::system_error naming the target).
  SafeFileWriter(std::filesystem::path target, WriteGuard guard, FileAccess access);
  ~SafeFileWriter();
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  /// Appends `bytes` (std::system_error naming the target on failure).
  void write(ByteView bytes);

  /// A suffix learned after creation (a derived keystream's), checked at commit().
  void add_suffix(std::string suffix) { guard_.suffixes.push_back(std::move(suffix)); }

  /// Checks the target again, then flushes to disk when `durable` and gives
  /// the file the target's name. UnsafeTargetError or std::system_error;
  /// the target is left as it was on either.
  void commit(bool durable);

  /// The temporary file, where the bytes are until commit().
  [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return temp_path_; }
  [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }

 private:
  void close_handle() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_path_;
  WriteGuard guard_;
#ifdef _WIN32
  void* handle_;
#else
  int fd_ = -1;
  int folder_fd_ = -1;  ///< the target's folder, as it was when checked: rename relative to it
#endif
  bool committed_ = false;
};

/// The whole of `bytes` to `target` through a SafeFileWriter, flushed to disk.
void write_file_safely(const std::filesystem::path& target, ByteView bytes, const WriteGuard& guard,
                       FileAccess access);

/// Why `path` cannot be read as an input file, as a clause after its name
/// ("is a folder, not a file", "is a FIFO (named pipe), not a regular
/// file", "does not exist"), or empty for a regular file (after links).
[[nodiscard]] std::string input_file_problem(const std::filesystem::path& path);

}  // namespace dadadev
