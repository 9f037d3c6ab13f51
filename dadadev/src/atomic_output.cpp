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

namespace {

// A short name beside the final one, whatever the final name's length: a
// final name close to the system's limit (255) still gets a temporary name.
// Unique enough between the threads and processes that may write in the same
// folder; creation is exclusive anyway and retried on a clash.
std::filesystem::path temporary_name(const std::filesystem::path& final_path, unsigned attempt) {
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
  std::string name = ".dadadev-";
  for (int shift = 28; shift >= 0; shift -= 4) name += digits[(tag >> shift) & 0xF];
  name += ".tmp";
  return final_path.parent_path() / name;
}

constexpr unsigned kAttempts = 16;

}  // namespace

#ifdef _WIN32

AtomicOutputFile::AtomicOutputFile(std::filesystem::path final_path) : final_path_(std::move(final_path)) {
  for (unsigned attempt = 0;; ++attempt) {
    temp_path_ = temporary_name(final_path_, attempt);
    handle_ = CreateFileW(temp_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) return;
    const auto error = last_os_error();
    if (error.value() != ERROR_FILE_EXISTS || attempt + 1 == kAttempts) throw std::system_error(error);
  }
}

void AtomicOutputFile::close_handle() noexcept {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

AtomicOutputFile::~AtomicOutputFile() {
  close_handle();
  if (!committed_) DeleteFileW(temp_path_.c_str());
}

void AtomicOutputFile::write(ByteView bytes) {
  while (!bytes.empty()) {
    const DWORD ask = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(handle_, bytes.data(), ask, &put, nullptr)) throw std::system_error(last_os_error());
    bytes = bytes.subspan(put);
  }
}

void AtomicOutputFile::commit(bool durable) {
  if (durable && !FlushFileBuffers(handle_)) throw std::system_error(last_os_error());
  const BOOL closed = CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!closed) throw std::system_error(last_os_error());
  if (!MoveFileExW(temp_path_.c_str(), final_path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    throw std::system_error(last_os_error());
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

AtomicOutputFile::AtomicOutputFile(std::filesystem::path final_path) : final_path_(std::move(final_path)) {
#ifdef O_TMPFILE
  // First choice: a file with no name until it is complete. Nothing is ever
  // seen in the folder before commit() (not even after a crash), and the
  // output costs one change to the folder instead of two. File systems that
  // cannot (FAT, many network ones) get a named temporary file.
  if (can_link_unnamed()) {
    const std::filesystem::path folder = final_path_.has_parent_path() ? final_path_.parent_path() : ".";
    do {
      fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) return;
  }
#endif
  create_named(0);
}

void AtomicOutputFile::create_named(unsigned first_attempt) {
  for (unsigned attempt = first_attempt;; ++attempt) {
    temp_path_ = temporary_name(final_path_, attempt);
    fd_ = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ >= 0) return;
    const auto error = last_os_error();
    if ((error.value() != EEXIST && error.value() != EINTR) || attempt + 1 == kAttempts)
      throw std::system_error(error);
  }
}

void AtomicOutputFile::close_handle() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

AtomicOutputFile::~AtomicOutputFile() {
  if (!committed_ && linked_ahead_) {
    // The name stood free before: it is freed again if it still names this
    // file (held open, so that its identity cannot pass to another file).
    struct stat self {}, at_name {};
    if (::fstat(fd_, &self) == 0 && ::lstat(final_path_.c_str(), &at_name) == 0 && self.st_dev == at_name.st_dev &&
        self.st_ino == at_name.st_ino)
      ::unlink(final_path_.c_str());
  }
  close_handle();
  if (!committed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool AtomicOutputFile::link_ahead() {
  if (fd_ < 0 || !temp_path_.empty() || committed_ || linked_ahead_) return false;
  linked_ahead_ = link_as(final_path_);
  return linked_ahead_;
}

bool AtomicOutputFile::link_as(const std::filesystem::path& name) const {
  // The descriptor itself where the kernel allows it (recent ones to the
  // process that made the file, older ones only to a process that may read
  // any folder): that spares looking up the path in /proc, a fifth of the
  // cost of the link. Refused (ENOENT), it is not tried again.
  static std::atomic<bool> by_descriptor{true};
  if (by_descriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT) return false;
    if (::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    by_descriptor.store(false, std::memory_order_relaxed);
    return true;
  }
  return ::linkat(AT_FDCWD, descriptor_path(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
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

void AtomicOutputFile::commit(bool durable) {
  if (durable && ::fsync(fd_) != 0) throw std::system_error(last_os_error());
  if (temp_path_.empty()) {
    // Unnamed: linked under the final name when that name is free (a first
    // run), else under a temporary name and renamed over what stands there.
    if (linked_ahead_ || link_as(final_path_)) {
      committed_ = true;
      if (::close(std::exchange(fd_, -1)) != 0) {
        const auto error = last_os_error();
        ::unlink(final_path_.c_str());
        committed_ = false;
        throw std::system_error(error);
      }
      return;
    }
    if (errno != EEXIST) throw std::system_error(last_os_error());
    for (unsigned attempt = 0;; ++attempt) {
      temp_path_ = temporary_name(final_path_, attempt);
      if (link_as(temp_path_)) break;
      const auto error = last_os_error();
      if (error.value() != EEXIST || attempt + 1 == kAttempts) {
        temp_path_.clear();
        throw std::system_error(error);
      }
    }
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw std::system_error(last_os_error());
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) throw std::system_error(last_os_error());
  committed_ = true;
}

#endif

}  // namespace dadadev::detail
