#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "open_folder.hpp"
#include "os_error.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

int open_retrying(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Non-blocking: a FIFO swapped in is refused (not a folder), never waited on.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

}  // namespace

FolderRef OpenFolder::open(const fs::path& path) {
  const int fd = open_retrying(AT_FDCWD, path.c_str(), kFolderFlags);
  if (fd < 0) throw std::system_error(last_os_error());
  std::shared_ptr<OpenFolder> folder(new OpenFolder);
  folder->fd_ = fd;
  folder->path_ = path;
  return folder;
}

FolderRef OpenFolder::open_in(const FolderRef& parent, const fs::path::string_type& name) {
  const int fd = open_retrying(parent->fd_, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) throw std::system_error(last_os_error());
  std::shared_ptr<OpenFolder> folder(new OpenFolder);
  folder->fd_ = fd;
  folder->path_ = parent->path_of(name);
  return folder;
}

FolderRef OpenFolder::make_in(const FolderRef& parent, const fs::path::string_type& name) {
  if (::mkdirat(parent->fd_, name.c_str(), 0777) != 0 && errno != EEXIST) throw std::system_error(last_os_error());
  return open_in(parent, name);
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenFolder::path_of(const fs::path::string_type& name) const {
  fs::path::string_type text = path_.native();
  if (!text.empty() && text.back() != '/') text += '/';
  text += name;
  return fs::path(std::move(text));
}

std::optional<EntryStatus> entry_status(const OpenFolder& folder, const fs::path::string_type& name) {
  struct stat info {};
  if (::fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  EntryStatus status;
  status.regular = S_ISREG(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.identity = {static_cast<std::uint64_t>(info.st_dev), 0, static_cast<std::uint64_t>(info.st_ino)};
  return status;
}

}  // namespace dadadev::detail
