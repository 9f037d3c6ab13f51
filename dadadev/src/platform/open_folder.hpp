#pragma once
// Folders held open while a walk reads and writes in them.
//
// A folder reached through its parent's open handle, never through a link,
// and held open: whatever is renamed or swapped for a link meanwhile, what is
// read and written through it stays in that folder. POSIX: a descriptor, and
// every file opened, made or named relative to it (openat, linkat,
// renameat). Windows: a handle shared for reading and writing but not for
// deleting, which keeps the folder (and, held by its children, each folder
// above it) from being renamed or removed while it is open, so that paths
// through it keep naming it.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "directory_listing.hpp"

namespace dadadev::detail {

class OpenFolder;
using FolderRef = std::shared_ptr<const OpenFolder>;

class OpenFolder {
 public:
  /// Opens the folder `path` names, a link on the way followed (the start of
  /// a walk, an output folder given by the user). Throws std::system_error.
  [[nodiscard]] static FolderRef open(const std::filesystem::path& path);

  /// Opens the folder `name` in `parent`, never through a link (nor, on
  /// Windows, a name-surrogate reparse point): std::system_error with
  /// ELOOP/ENOTDIR (errc::too_many_symbolic_link_levels, not_a_directory)
  /// for anything but a folder, ENOENT when nothing is there.
  [[nodiscard]] static FolderRef open_in(const FolderRef& parent, const std::filesystem::path::string_type& name);

  /// Makes the folder `name` in `parent` when nothing stands there, then
  /// opens it as open_in() does.
  [[nodiscard]] static FolderRef make_in(const FolderRef& parent, const std::filesystem::path::string_type& name);

  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  /// The path it was reached by, for messages and the log.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  /// `path() / name`.
  [[nodiscard]] std::filesystem::path path_of(const std::filesystem::path::string_type& name) const;

#ifdef _WIN32
  [[nodiscard]] void* handle() const noexcept { return handle_; }
#else
  [[nodiscard]] int fd() const noexcept { return fd_; }
#endif

 private:
  OpenFolder() = default;

  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
  FolderRef parent_;  ///< held: a folder with an open child cannot be renamed
#else
  int fd_ = -1;
#endif
};

/// Which file an entry is: the same for every name of it, on any file system.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index_high = 0;
  std::uint64_t index_low = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

/// The entry `name` in `folder`, a link judged itself, never followed.
struct EntryStatus {
  bool regular = false;  ///< a regular file (not a link, nor on Windows a name surrogate)
  std::uint64_t size = 0;
  FileIdentity identity;
};
/// Nothing when no entry is there or it cannot be looked at.
[[nodiscard]] std::optional<EntryStatus> entry_status(const OpenFolder& folder,
                                                      const std::filesystem::path::string_type& name);

/// The folder's listing, as list_directory() gives it.
[[nodiscard]] DirectoryListing list_open_folder(const OpenFolder& folder);

}  // namespace dadadev::detail
