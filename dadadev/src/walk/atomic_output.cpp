#include "atomic_output.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <utility>

#include "os_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kAttempts = 16;

FolderRef folder_of(const fs::path& final_path) {
  return OpenFolder::open(final_path.has_parent_path() ? final_path.parent_path() : fs::path("."));
}

}  // namespace

// A short name beside the final one, whatever the final name's length: a
// final name close to the system's limit (255) still gets a temporary name.
// Unique enough between the threads and processes that may write in the same
// folder; creation is exclusive anyway and retried on a clash.
fs::path::string_type temporary_file_name(unsigned attempt) {
  static std::atomic<unsigned long long> counter{0};
  const auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
  static const unsigned long long process = GetCurrentProcessId();
#else
  static const unsigned long long process = static_cast<unsigned long long>(::getpid());
#endif
  unsigned long long tag = (tick * 0x9E3779B97F4A7C15ull) ^ (process << 20) ^ (counter++ << 4) ^ attempt;
  tag ^= tag >> 32;  // the high bits' variety into the eight digits kept
  constexpr char digits[] = "0123456789abcdef";
  fs::path::string_type name;
  for (const char c : std::string_view(".dadadev-")) name += static_cast<fs::path::value_type>(c);
  for (int shift = 28; shift >= 0; shift -= 4) name += static_cast<fs::path::value_type>(digits[(tag >> shift) & 0xF]);
  for (const char c : std::string_view(".tmp")) name += static_cast<fs::path::value_type>(c);
  return name;
}

AtomicOutputFile::AtomicOutputFile(FolderRef folder, fs::path::string_type name)
    : folder_(std::move(folder)), name_(std::move(name)) {
  create(0600);
}

AtomicOutputFile::AtomicOutputFile(const fs::path& final_path)
    : folder_(folder_of(final_path)), name_(final_path.filename().native()) {
  create(0644);
}

fs::path AtomicOutputFile::temporary_path() const {
  return temp_name_.empty() ? fs::path() : folder_->path_of(temp_name_);
}

#ifdef _WIN32

void AtomicOutputFile::create(unsigned) {
  for (unsigned attempt = 0;; ++attempt) {
    temp_name_ = temporary_file_name(attempt);
    handle_ = CreateFileW(temporary_path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return;
    const auto error = last_os_error();
    if (error.value() != ERROR_FILE_EXISTS || attempt + 1 == kAttempts) throw std::system_error(error);
  }
}

void AtomicOutputFile::close_handle() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

void AtomicOutputFile::take_identity() noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle_, &info))
    identity_ = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

AtomicOutputFile::~AtomicOutputFile() {
  close_handle();
  if (!committed_) DeleteFileW(temporary_path().c_str());
}

void AtomicOutputFile::match_access(const InputFile::Access&) {}

void AtomicOutputFile::write(ByteView bytes) {
  while (!bytes.empty()) {
    const DWORD ask = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(handle_, bytes.data(), ask, &put, nullptr)) throw std::system_error(last_os_error());
    bytes = bytes.subspan(put);
  }
}

void AtomicOutputFile::commit(bool durable, bool replace) {
  if (durable && !FlushFileBuffers(handle_)) throw std::system_error(last_os_error());
  take_identity();
  const BOOL closed = CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!closed) throw std::system_error(last_os_error());
  // The folder is held open without sharing deletion: the path still names it.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(temporary_path().c_str(), final_path().c_str(), flags)) {
    const std::error_code error = last_os_error();
    if (!replace && (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS))
      throw std::system_error(std::make_error_code(std::errc::file_exists));
    throw std::system_error(error);
  }
  committed_ = true;
}

bool AtomicOutputFile::link_ahead() { return false; }

#else

namespace {

// An unnamed file (O_TMPFILE) is given its name by linking it through its
// descriptor's entry in /proc, without privileges: usable only where /proc
// is mounted.
bool can_link_unnamed() {
#ifdef O_TMPFILE
  static const bool mounted = ::access("/proc/self/fd", X_OK) == 0;
  return mounted;
#else
  return false;
#endif
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void AtomicOutputFile::create(unsigned mode) {
#ifdef O_TMPFILE
  // First choice: a file with no name until it is complete. Nothing is ever
  // seen in the folder before commit() (not even after a crash), and the
  // output costs one change to the folder instead of two. File systems that
  // cannot (FAT, many network ones) get a named temporary file.
  if (can_link_unnamed()) {
    do {
      fd_ = ::openat(folder_->fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) return;
  }
#endif
  create_named(0, mode);
}

void AtomicOutputFile::create_named(unsigned first_attempt, unsigned mode) {
  for (unsigned attempt = first_attempt;; ++attempt) {
    temp_name_ = temporary_file_name(attempt);
    fd_ = ::openat(folder_->fd(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
    const auto error = last_os_error();
    if ((error.value() != EEXIST && error.value() != EINTR) || attempt + 1 == kAttempts) {
      temp_name_.clear();
      throw std::system_error(error);
    }
  }
}

void AtomicOutputFile::close_handle() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AtomicOutputFile::take_identity() noexcept {
  struct stat self {};
  if (::fstat(fd_, &self) == 0)
    identity_ = FileIdentity{static_cast<std::uint64_t>(self.st_dev), 0, static_cast<std::uint64_t>(self.st_ino)};
}

AtomicOutputFile::~AtomicOutputFile() {
  const int folder = folder_->fd();
  if (!committed_ && linked_ahead_) {
    // The name stood free before: it is freed again if it still names this
    // file (held open, so that its identity cannot pass to another file).
    struct stat self {}, at_name {};
    if (::fstat(fd_, &self) == 0 && ::fstatat(folder, name_.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        self.st_dev == at_name.st_dev && self.st_ino == at_name.st_ino)
      ::unlinkat(folder, name_.c_str(), 0);
  }
  close_handle();
  if (!committed_ && !temp_name_.empty()) ::unlinkat(folder, temp_name_.c_str(), 0);
}

void AtomicOutputFile::match_access(const InputFile::Access& source) {
  // Owner and group first, while the file is its owner's alone; a process
  // that may not give it away keeps it, and one that may not give it the
  // source's group takes the group's bits away rather than hand them to its
  // own group.
  struct stat now {};
  if (::fstat(fd_, &now) != 0) throw std::system_error(last_os_error());
  if (now.st_uid != source.owner || now.st_gid != source.group) {
    if (::fchown(fd_, source.owner, source.group) != 0) (void)::fchown(fd_, static_cast<uid_t>(-1), source.group);
    if (::fstat(fd_, &now) != 0) throw std::system_error(last_os_error());
  }
  mode_t mode = source.mode & 0777;
  if (now.st_gid != source.group) mode &= ~static_cast<mode_t>(0070);
  if ((now.st_mode & 07777) != mode && ::fchmod(fd_, mode) != 0) throw std::system_error(last_os_error());
}

bool AtomicOutputFile::link_ahead() {
  if (fd_ < 0 || !temp_name_.empty() || committed_ || linked_ahead_) return false;
  linked_ahead_ = link_as(name_);
  return linked_ahead_;
}

bool AtomicOutputFile::link_as(const fs::path::string_type& name) const {
  // The descriptor itself where the kernel allows it (recent ones to the
  // process that made the file, older ones only to a process that may read
  // any folder): that spares looking up the path in /proc, a fifth of the
  // cost of the link. Refused (ENOENT), it is not tried again.
  static std::atomic<bool> by_descriptor{true};
  const int folder = folder_->fd();
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd_, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    if (::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    by_descriptor.store(false, std::memory_order_relaxed);
    return true;
  }
  return ::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

void AtomicOutputFile::write(ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
}

void AtomicOutputFile::rename_into_place(bool replace) {
  const int folder = folder_->fd();
  if (replace) {
    if (::renameat(folder, temp_name_.c_str(), folder, name_.c_str()) != 0) throw std::system_error(last_os_error());
    return;
  }
  if (::renameat2(folder, temp_name_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS) throw std::system_error(last_os_error());
  // A file system without RENAME_NOREPLACE: a link is never made over a name.
  if (::linkat(folder, temp_name_.c_str(), folder, name_.c_str(), 0) != 0) throw std::system_error(last_os_error());
  ::unlinkat(folder, temp_name_.c_str(), 0);
}

void AtomicOutputFile::commit(bool durable, bool replace) {
  if (durable && ::fsync(fd_) != 0) throw std::system_error(last_os_error());
  take_identity();
  if (temp_name_.empty()) {
    // Unnamed: linked under the final name when that name is free (a first
    // run), else under a temporary name and renamed over what stands there.
    if (linked_ahead_ || link_as(name_)) {
      committed_ = true;
      if (::close(std::exchange(fd_, -1)) != 0) {
        const auto error = last_os_error();
        ::unlinkat(folder_->fd(), name_.c_str(), 0);
        committed_ = false;
        throw std::system_error(error);
      }
      return;
    }
    if (errno != EEXIST) throw std::system_error(last_os_error());
    if (!replace) throw std::system_error(std::make_error_code(std::errc::file_exists));
    for (unsigned attempt = 0;; ++attempt) {
      temp_name_ = temporary_file_name(attempt);
      if (link_as(temp_name_)) break;
      const auto error = last_os_error();
      if (error.value() != EEXIST || attempt + 1 == kAttempts) {
        temp_name_.clear();
        throw std::system_error(error);
      }
    }
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw std::system_error(last_os_error());
  rename_into_place(replace);
  committed_ = true;
}

#endif

}  // namespace dadadev::detail
