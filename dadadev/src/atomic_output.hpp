#pragma once
// A file that appears under its final name only once it is complete.
//
// The bytes go to a new temporary file beside the final name: on Linux an
// unnamed one (O_TMPFILE) where the file system allows, else one created
// exclusively under a short name of its own (".dadadev-" + 8 hex digits +
// ".tmp", so any legal final name works, however long); commit() gives it
// the final name, replacing whatever entry stood there (a symbolic link is
// replaced itself, never written through). Destroyed without commit(), the
// temporary file is removed and the final name is left as it was.

#include <filesystem>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

class AtomicOutputFile {
 public:
  /// Throws std::system_error when the temporary file cannot be created.
  explicit AtomicOutputFile(std::filesystem::path final_path);
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  void write(ByteView bytes);

  /// Flushes to disk when `durable`, closes and renames into place.
  void commit(bool durable);

  /// Gives the complete file its final name now, when that name is free and
  /// the file has none yet (an unnamed file): true if done. The name is then
  /// provisional: commit() confirms it, and destroyed without commit() the
  /// file takes it back (the name stood free before). False, with nothing
  /// changed, where that cannot be done that way (a taken name, a named
  /// temporary file, Windows): commit() does it all.
  bool link_ahead();

  /// The named temporary file; empty while the file has no name.
  [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return temp_path_; }

 private:
  void close_handle() noexcept;
#ifndef _WIN32
  void create_named(unsigned first_attempt);
  [[nodiscard]] bool link_as(const std::filesystem::path& name) const;  ///< the unnamed file; errno on failure
#endif

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
  bool linked_ahead_ = false;  ///< under the final name already, not yet committed
#endif
  bool committed_ = false;
};

}  // namespace dadadev::detail
