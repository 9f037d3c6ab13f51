#include "dadadev/safe_file.hpp"

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "dadadev/path_text.hpp"
#include "atomic_output.hpp"
#include "os_error.hpp"
#include "output_names.hpp"
#include "text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dadadev {

namespace fs = std::filesystem;
using detail::concat;

namespace {

struct Identity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const Identity&) const = default;
};

enum class EntryType { missing, regular, link, folder, fifo, socket, device, other };

// What stands at `path`: a link is not followed unless `follow`.
struct Entry {
  EntryType type = EntryType::missing;
  std::optional<Identity> identity;
  std::error_code error;  ///< why it could not be examined (type is then missing)
};

#ifdef _WIN32

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

Entry examine(const fs::path& path, bool follow) {
  Entry entry;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (!is_missing(error)) entry.error = detail::last_os_error();
    return entry;
  }
  if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.type = EntryType::link;
    return entry;
  }
  const Handle file{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (!is_missing(error)) entry.error = detail::last_os_error();
    return entry;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.h) != FILE_TYPE_DISK) {
    entry.type = EntryType::device;
    return entry;
  }
  if (!GetFileInformationByHandle(file.h, &info)) {
    entry.error = detail::last_os_error();
    return entry;
  }
  entry.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::folder : EntryType::regular;
  entry.identity = Identity{info.dwVolumeSerialNumber,
                            (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return entry;
}

#else

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISLNK(mode)) return EntryType::link;
  if (S_ISDIR(mode)) return EntryType::folder;
  if (S_ISFIFO(mode)) return EntryType::fifo;
  if (S_ISSOCK(mode)) return EntryType::socket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryType::device;
  return EntryType::other;
}

Entry entry_of(const struct stat& info) {
  Entry entry;
  entry.type = type_of(info.st_mode);
  entry.identity = Identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return entry;
}

Entry examine(const fs::path& path, bool follow) {
  struct stat info {};
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    Entry entry;
    if (errno != ENOENT && errno != ENOTDIR) entry.error = detail::last_os_error();
    return entry;
  }
  return entry_of(info);
}

#endif

// The noun of what is not a regular file, with what it is not.
std::string not_regular_text(EntryType type) {
  switch (type) {
    case EntryType::link: return "a symbolic link";
    case EntryType::folder: return "a folder, not a file";
    case EntryType::fifo: return "a FIFO (named pipe), not a regular file";
    case EntryType::socket: return "a socket, not a regular file";
    case EntryType::device: return "a device, not a regular file";
    default: return "not a regular file";
  }
}

std::string it_is(EntryType type) {
  return type == EntryType::other ? "it is not a regular file" : "it is " + not_regular_text(type);
}

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

std::string encrypted_name_reason(const fs::path& target, const WriteGuard& guard) {
  const detail::NativeString name = target.filename().native();
  if (detail::ends_with_suffix(name, detail::native_suffix(".krel")))
    return "its name is that of an encrypted file (it ends with .krel)";
  for (const std::string& suffix : guard.suffixes)
    if (!trim(suffix).empty() && detail::ends_with_suffix(name, detail::native_suffix(trim(suffix))))
      return concat("its name is that of an encrypted file (it ends with ", trim(suffix), ")");
  return {};
}

// Why the existing regular file `identity` at `target` is one the run
// reads, or empty.
std::string input_reason(const fs::path& target, const Identity& identity, const WriteGuard& guard) {
  for (const fs::path& input : guard.inputs) {
    if (input.empty()) continue;
    const Entry entry = examine(input, true);
    if (entry.identity && *entry.identity == identity)
      return concat("it is ", path_to_utf8(input), ", a file this run reads");
  }
  std::vector<std::pair<const fs::path*, Identity>> folders;
  for (const fs::path& folder : guard.folders) {
    if (folder.empty()) continue;
    const Entry entry = examine(folder, true);
    if (entry.identity) folders.emplace_back(&folder, *entry.identity);
  }
  if (folders.empty()) return {};
  std::error_code error;
  fs::path ancestor = fs::canonical(folder_of(target), error);
  if (error) return concat("its folder cannot be examined: ", detail::error_text(error));
  while (true) {
    const Entry entry = examine(ancestor, true);
    if (entry.identity)
      for (const auto& [folder, folder_identity] : folders)
        if (folder_identity == *entry.identity)
          return concat("it is a file below ", path_to_utf8(*folder), ", which this run reads or writes");
    if (!ancestor.has_relative_path()) break;
    ancestor = ancestor.parent_path();
  }
  return {};
}

// The checks that hold for what stands at the target now.
std::string entry_reason(const fs::path& target, const WriteGuard& guard, bool link_allowed) {
  const Entry entry = examine(target, false);
  if (entry.error) return concat("it cannot be examined: ", detail::error_text(entry.error));
  if (entry.type == EntryType::missing) return {};
  if (entry.type == EntryType::link) return link_allowed ? std::string() : "it is a symbolic link";
  if (entry.type != EntryType::regular) return it_is(entry.type);
  return entry.identity ? input_reason(target, *entry.identity, guard) : std::string();
}

constexpr unsigned kAttempts = 16;

std::system_error failure(const fs::path& target, const std::error_code& code) {
  return std::system_error(code, path_to_utf8(target));
}

}  // namespace

std::string unsafe_target_reason(const fs::path& target, const WriteGuard& guard) {
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..") return "it names no file";
  const fs::path folder = folder_of(target);
  const Entry folder_entry = examine(folder, true);
  if (folder_entry.type != EntryType::folder)
    return concat("its folder ", path_to_utf8(folder), " does not exist");
#ifndef _WIN32
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return concat("its folder ", path_to_utf8(folder), " cannot be written: ", detail::error_text(detail::last_os_error()));
#endif
  if (std::string reason = entry_reason(target, guard, false); !reason.empty()) return reason;
  return encrypted_name_reason(target, guard);
}

UnsafeTargetError::UnsafeTargetError(const fs::path& target, const std::string& reason)
    : Error(ErrorKind::unsafe_target, concat("cannot write ", path_to_utf8(target), ": ", reason), target),
      reason_(reason) {}

void write_file_safely(const fs::path& target, ByteView bytes, const WriteGuard& guard, FileAccess access) {
  SafeFileWriter file(target, guard, access);
  file.write(bytes);
  file.commit(true);
}

std::string input_file_problem(const fs::path& path) {
  const Entry entry = examine(path, true);
  if (entry.error) return concat("cannot be examined: ", detail::error_text(entry.error));
  switch (entry.type) {
    case EntryType::regular: return {};
    case EntryType::missing: return examine(path, false).type == EntryType::link ? "is a dangling symbolic link"
                                                                                  : "does not exist";
    case EntryType::other: return "is not a regular file";
    default: return "is " + not_regular_text(entry.type);
  }
}

#ifdef _WIN32

SafeFileWriter::SafeFileWriter(fs::path target, WriteGuard guard, FileAccess)
    : target_(std::move(target)), guard_(std::move(guard)), handle_(INVALID_HANDLE_VALUE) {
  if (const std::string reason = unsafe_target_reason(target_, guard_); !reason.empty())
    throw UnsafeTargetError(target_, reason);
  // A new file inherits its folder's ACL: the access asked is not applied.
  for (unsigned attempt = 0;; ++attempt) {
    temp_path_ = folder_of(target_) / detail::temporary_file_name(attempt);
    // Readable meanwhile: a report can be followed while the run goes.
    handle_ = CreateFileW(temp_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return;
    const auto error = detail::last_os_error();
    if (error.value() != ERROR_FILE_EXISTS || attempt + 1 == kAttempts) {
      temp_path_.clear();
      throw failure(target_, error);
    }
  }
}

void SafeFileWriter::close_handle() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

SafeFileWriter::~SafeFileWriter() {
  close_handle();
  if (!committed_ && !temp_path_.empty()) DeleteFileW(temp_path_.c_str());
}

void SafeFileWriter::write(ByteView bytes) {
  while (!bytes.empty()) {
    const DWORD ask = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(handle_, bytes.data(), ask, &put, nullptr)) throw failure(target_, detail::last_os_error());
    bytes = bytes.subspan(put);
  }
}

void SafeFileWriter::commit(bool durable) {
  if (durable && !FlushFileBuffers(handle_)) throw failure(target_, detail::last_os_error());
  const BOOL closed = CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!closed) throw failure(target_, detail::last_os_error());
  std::string reason = entry_reason(target_, guard_, true);
  if (reason.empty()) reason = encrypted_name_reason(target_, guard_);
  if (!reason.empty()) throw UnsafeTargetError(target_, reason);
  if (!MoveFileExW(temp_path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw failure(target_, detail::last_os_error());
  committed_ = true;
}

#else

SafeFileWriter::SafeFileWriter(fs::path target, WriteGuard guard, FileAccess access)
    : target_(std::move(target)), guard_(std::move(guard)) {
  if (const std::string reason = unsafe_target_reason(target_, guard_); !reason.empty())
    throw UnsafeTargetError(target_, reason);
  // The folder is held open: the file is made and renamed in the folder that
  // was checked, even if its path is pointed elsewhere meanwhile.
  do {
    folder_fd_ = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (folder_fd_ < 0 && errno == EINTR);
  if (folder_fd_ < 0) throw failure(target_, detail::last_os_error());
  // A keystream decrypts every file of the infection: only its owner reads it.
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
  for (unsigned attempt = 0;; ++attempt) {
    const fs::path name = detail::temporary_file_name(attempt);
    fd_ = ::openat(folder_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temp_path_ = folder_of(target_) / name;
      return;
    }
    const auto error = detail::last_os_error();
    if ((error.value() != EEXIST && error.value() != EINTR) || attempt + 1 == kAttempts) {
      ::close(std::exchange(folder_fd_, -1));
      throw failure(target_, error);
    }
  }
}

void SafeFileWriter::close_handle() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SafeFileWriter::~SafeFileWriter() {
  close_handle();
  if (!committed_ && !temp_path_.empty()) ::unlinkat(folder_fd_, temp_path_.filename().c_str(), 0);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void SafeFileWriter::write(ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw failure(target_, detail::last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

void SafeFileWriter::commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) throw failure(target_, detail::last_os_error());
  const int closed = ::close(std::exchange(fd_, -1));
  if (closed != 0) throw failure(target_, detail::last_os_error());
  // Again at the last moment, in the folder held open: rename replaces a
  // link itself (nothing is written through it), but never a FIFO, a device,
  // a folder or an input put at the name meanwhile.
  const fs::path name = target_.filename();
  struct stat info {};
  std::string reason;
  if (::fstatat(folder_fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    const Entry entry = entry_of(info);
    if (entry.type == EntryType::regular)
      reason = input_reason(target_, *entry.identity, guard_);
    else if (entry.type != EntryType::link)
      reason = it_is(entry.type);
  } else if (errno != ENOENT) {
    reason = concat("it cannot be examined: ", detail::error_text(detail::last_os_error()));
  }
  if (reason.empty()) reason = encrypted_name_reason(target_, guard_);
  if (!reason.empty()) throw UnsafeTargetError(target_, reason);
  if (::renameat(folder_fd_, temp_path_.filename().c_str(), folder_fd_, name.c_str()) != 0)
    throw failure(target_, detail::last_os_error());
  committed_ = true;
  if (durable) (void)::fsync(folder_fd_);  // the new name itself survives a crash
}

#endif

}  // namespace dadadev
