#include "directory_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "dadadev/path_text.hpp"
#include "open_folder.hpp"

namespace dadadev::detail {

namespace {

// A link: a link to a folder is never entered, a link to anything else (or
// to nothing) is a file.
EntryKind link_kind(int folder_fd, const char* name) {
  struct stat target {};
  if (::fstatat(folder_fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) return EntryKind::folder_link;
  return EntryKind::file;
}

// d_type saves a system call per entry; some file systems leave it unknown.
EntryKind entry_kind(int folder_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::folder;
    case DT_LNK:
      return link_kind(folder_fd, entry.d_name);
    case DT_UNKNOWN: {
      struct stat info {};
      if (::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::file;
      if (S_ISLNK(info.st_mode)) return link_kind(folder_fd, entry.d_name);
      return S_ISDIR(info.st_mode) ? EntryKind::folder : EntryKind::file;
    }
    default:
      return EntryKind::file;
  }
}

}  // namespace

namespace {

// Lists the folder `dir` reads, then closes it.
DirectoryListing list_stream(DIR* dir) {
  DirectoryListing listing;
  const int folder_fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back({std::string(name), entry_kind(folder_fd, *entry)});
  }
  // errno is read before closedir, which may set it.
  if (errno != 0) listing.error = std::error_code(errno, std::generic_category());
  ::closedir(dir);
  return listing;
}

DirectoryListing failed_listing() {
  DirectoryListing listing;
  listing.error = std::error_code(errno, std::generic_category());
  return listing;
}

}  // namespace

DirectoryListing list_directory(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return failed_listing();
  return list_stream(dir);
}

DirectoryListing list_open_folder(const OpenFolder& folder) {
  // A descriptor of its own (its own offset), reopened through the folder's:
  // the same folder, whatever its name names now.
  int fd;
  do {
    fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed_listing();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    DirectoryListing listing = failed_listing();
    ::close(fd);
    return listing;
  }
  return list_stream(dir);
}

std::optional<std::uint64_t> plain_file_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<EntryKind> entry_kind_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), path_to_utf8(path));
  }
  if (S_ISLNK(info.st_mode)) return link_kind(AT_FDCWD, path.c_str());
  return S_ISDIR(info.st_mode) ? EntryKind::folder : EntryKind::file;
}

std::filesystem::path::string_type name_key(std::filesystem::path::string_type name) { return name; }

}  // namespace dadadev::detail
