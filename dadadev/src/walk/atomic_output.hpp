#pragma once
// A file that appears under its final name only once it is complete.
//
// The bytes go to a new temporary file beside the final name: on Linux an
// unnamed one (O_TMPFILE) where the file system allows, else one created
// exclusively under a short name of its own (".dadadev-" + 8 hex digits +
// ".tmp", so any legal final name works, however long); commit() gives it
// the final name, replacing whatever entry stood there (a symbolic link is
// replaced itself, never written through) unless told not to. Destroyed
// without commit(), the temporary file is removed and the final name is left
// as it was. Everything is made and named through the open folder
// (open_folder.hpp): a folder renamed or swapped for a link meanwhile never
// sends the file elsewhere.

#include <filesystem>
#include <optional>

#include "dadadev/bytes.hpp"
#include "input_file.hpp"
#include "open_folder.hpp"

namespace dadadev::detail {

/// A short name for a temporary file beside any final name (".dadadev-" + 8
/// hex digits + ".tmp"), different at each call and `attempt`: creation is
/// exclusive anyway and retried on a clash.
[[nodiscard]] std::filesystem::path::string_type temporary_file_name(unsigned attempt);

class AtomicOutputFile {
 public:
  /// The file `name` in `folder`, created readable by its owner alone until
  /// match_access(). Throws std::system_error when the temporary file cannot
  /// be created.
  AtomicOutputFile(FolderRef folder, std::filesystem::path::string_type name);
  /// The file at `final_path`, its folder opened first (a link on the way
  /// followed), created with mode 0644 less the umask.
  explicit AtomicOutputFile(const std::filesystem::path& final_path);
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  /// Gives the file the permission bits of `source` (setuid, setgid and
  /// sticky dropped) and, where the process may, its owner and group; where
  /// the group cannot be the source's, the group's bits are dropped. Owner
  /// first, bits last: the file is never readable by more than the source
  /// on the way. Does nothing on Windows (the folder's ACL is inherited).
  void match_access(const InputFile::Access& source);

  void write(ByteView bytes);

  /// Flushes to disk when `durable`, closes and gives the file its final
  /// name. With `replace` false an entry already at that name is kept: then
  /// std::system_error with errc::file_exists, and the file is dropped.
  void commit(bool durable, bool replace = true);

  /// Gives the complete file its final name now, when that name is free and
  /// the file has none yet (an unnamed file): true if done. The name is then
  /// provisional: commit() confirms it, and destroyed without commit() the
  /// file takes it back (the name stood free before). False, with nothing
  /// changed, where that cannot be done that way (a taken name, a named
  /// temporary file, Windows): commit() does it all.
  bool link_ahead();

  /// The named temporary file; empty while the file has no name.
  [[nodiscard]] std::filesystem::path temporary_path() const;

  /// The file's identity, known once committed.
  [[nodiscard]] const std::optional<FileIdentity>& identity() const noexcept { return identity_; }

  /// The final path, for messages.
  [[nodiscard]] std::filesystem::path final_path() const { return folder_->path_of(name_); }

 private:
  void create(unsigned mode);
  void close_handle() noexcept;
  void take_identity() noexcept;
#ifndef _WIN32
  void create_named(unsigned first_attempt, unsigned mode);
  [[nodiscard]] bool link_as(const std::filesystem::path::string_type& name) const;  ///< the unnamed file; errno on failure
  void rename_into_place(bool replace);
#endif

  FolderRef folder_;
  std::filesystem::path::string_type name_;
  std::filesystem::path::string_type temp_name_;
  std::optional<FileIdentity> identity_;
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
  bool linked_ahead_ = false;  ///< under the final name already, not yet committed
#endif
  bool committed_ = false;
};

}  // namespace dadadev::detail
