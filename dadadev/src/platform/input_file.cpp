#include "input_file.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "open_folder.hpp"
#include "os_error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dadadev::detail {

#ifdef _WIN32

InputFile::InputFile(const std::filesystem::path& path, Kind kind) {
  // Share everything: a file in use by another program can still be read.
  // Opening does not block on Windows, whatever the path names.
  handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) throw std::system_error(last_os_error());
  if (kind == Kind::regular_only) {
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(handle_) == FILE_TYPE_DISK && GetFileInformationByHandle(handle_, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (!regular) {
      const DWORD type = GetFileType(handle_);
      CloseHandle(handle_);
      throw std::system_error(make_error_code(type == FILE_TYPE_DISK   ? InputError::is_a_folder
                                              : type == FILE_TYPE_PIPE ? InputError::is_a_fifo
                                                                       : InputError::is_a_device));
    }
    size_at_open_ = current_size();
    capped_ = true;
  }
}

InputFile::InputFile(const OpenFolder& folder, const std::filesystem::path::string_type& name, Kind kind)
    : InputFile(folder.path_of(name), kind) {}

InputFile::~InputFile() { CloseHandle(handle_); }

bool InputFile::is_regular() const { return GetFileType(handle_) == FILE_TYPE_DISK; }

std::uint64_t InputFile::current_size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) throw std::system_error(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  if (capped_)
    buffer = buffer.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), position_ < size_at_open_ ? size_at_open_ - position_ : 0)));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t want = buffer.size() - filled;
    const DWORD ask = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data() + filled, ask, &got, nullptr)) throw std::system_error(last_os_error());
    if (got == 0) break;
    filled += got;
  }
  position_ += filled;
  return filled;
}

void InputFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) throw std::system_error(last_os_error());
  position_ = offset;
}

#else

namespace {
// Files up to this size are read in one go: no read-ahead hint for them.
constexpr std::uint64_t kSequentialHintSize = 1 << 20;
}  // namespace

namespace {

InputError not_regular_error(mode_t mode) {
  if (S_ISDIR(mode)) return InputError::is_a_folder;
  if (S_ISFIFO(mode)) return InputError::is_a_fifo;
  if (S_ISSOCK(mode)) return InputError::is_a_socket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return InputError::is_a_device;
  return InputError::not_a_regular_file;
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path, Kind kind) { open_at(AT_FDCWD, path.c_str(), kind); }

InputFile::InputFile(const OpenFolder& folder, const std::filesystem::path::string_type& name, Kind kind) {
  open_at(folder.fd(), name.c_str(), kind);
}

void InputFile::open_at(int folder, const char* name, Kind kind) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, forever where
  // there is none. Cleared once open where a pipe is read (Kind::any); it
  // means nothing for a regular file's reads.
  do {
    fd_ = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    const auto error = last_os_error();
    // A socket cannot be opened at all ("No such device or address"): say what it is.
    struct stat info {};
    if (error.value() == ENXIO && ::fstatat(folder, name, &info, 0) == 0 && !S_ISREG(info.st_mode))
      throw std::system_error(make_error_code(not_regular_error(info.st_mode)));
    throw std::system_error(error);
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const auto error = last_os_error();
    ::close(fd_);
    throw std::system_error(error);
  }
  if (S_ISDIR(info.st_mode) || (kind == Kind::regular_only && !S_ISREG(info.st_mode))) {
    ::close(fd_);
    throw std::system_error(make_error_code(not_regular_error(info.st_mode)));
  }
  if (kind == Kind::regular_only) {
    size_at_open_ = static_cast<std::uint64_t>(info.st_size);
    capped_ = true;
  } else if (!S_ISREG(info.st_mode)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const auto error = last_os_error();
      ::close(fd_);
      throw std::system_error(error);
    }
  }
  access_ = Access{static_cast<unsigned>(info.st_mode & 07777), static_cast<unsigned>(info.st_uid),
                   static_cast<unsigned>(info.st_gid)};
#ifdef POSIX_FADV_SEQUENTIAL
  // Worth a call only where read-ahead has room to act.
  if (!capped_ || size_at_open_ > kSequentialHintSize) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() { ::close(fd_); }

bool InputFile::is_regular() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw std::system_error(last_os_error());
  return S_ISREG(info.st_mode);
}

std::uint64_t InputFile::current_size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw std::system_error(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  if (capped_)
    buffer = buffer.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(buffer.size(), position_ < size_at_open_ ? size_at_open_ - position_ : 0)));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // A regular file is read at the position kept here: a seek costs no call.
    const ssize_t got = capped_ ? ::pread(fd_, buffer.data() + filled, buffer.size() - filled,
                                          static_cast<off_t>(position_ + filled))
                                : ::read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  position_ += filled;
  return filled;
}

void InputFile::seek(std::uint64_t offset) {
  if (!capped_ && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1))
    throw std::system_error(last_os_error());
  position_ = offset;
}

#endif

std::uint64_t InputFile::size() const { return capped_ ? size_at_open_ : current_size(); }

bool InputFile::size_changed() const { return current_size() != size_at_open_; }

namespace {

class InputErrorCategory : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "dadadev input"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<InputError>(value)) {
      case InputError::not_a_regular_file: return "it is not a regular file";
      case InputError::is_a_folder: return "it is a folder, not a file";
      case InputError::is_a_fifo: return "it is a FIFO (named pipe), not a regular file";
      case InputError::is_a_socket: return "it is a socket, not a regular file";
      case InputError::is_a_device: return "it is a device, not a regular file";
    }
    return "unknown input error";
  }
};

const std::error_category& input_category() noexcept {
  static const InputErrorCategory category;
  return category;
}

}  // namespace

std::error_code make_error_code(InputError error) noexcept { return {static_cast<int>(error), input_category()}; }

bool is_not_regular(const std::error_code& code) noexcept { return code.category() == input_category(); }

std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  InputFile file(path);
  return read_rest(file, limit);
}

std::string read_rest(InputFile& file, std::uint64_t limit) {
  if (file.is_regular() && file.size() > limit) throw std::length_error("file too large");
  std::string content;
  std::uint8_t buffer[64 * 1024];
  while (const std::size_t got = file.read(buffer)) {
    if (content.size() + got > limit) throw std::length_error("file too large");
    content.append(reinterpret_cast<const char*>(buffer), got);
  }
  return content;
}

}  // namespace dadadev::detail
