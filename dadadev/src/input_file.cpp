#include "input_file.hpp"

#include <stdexcept>
#include <system_error>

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

InputFile::InputFile(const std::filesystem::path& path) {
  // Share everything: a file in use by another program can still be read.
  handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) throw std::system_error(last_os_error());
}

InputFile::~InputFile() { CloseHandle(handle_); }

bool InputFile::is_regular() const { return GetFileType(handle_) == FILE_TYPE_DISK; }

std::uint64_t InputFile::size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_, &size)) throw std::system_error(last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const std::size_t want = buffer.size() - filled;
    const DWORD ask = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data() + filled, ask, &got, nullptr)) throw std::system_error(last_os_error());
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

void InputFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN)) throw std::system_error(last_os_error());
}

#else

InputFile::InputFile(const std::filesystem::path& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw std::system_error(last_os_error());
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const auto error = last_os_error();
    ::close(fd_);
    throw std::system_error(error);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd_);
    throw std::system_error(std::make_error_code(std::errc::is_a_directory));
  }
#ifdef POSIX_FADV_SEQUENTIAL
  (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

InputFile::~InputFile() { ::close(fd_); }

bool InputFile::is_regular() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw std::system_error(last_os_error());
  return S_ISREG(info.st_mode);
}

std::uint64_t InputFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw std::system_error(last_os_error());
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t InputFile::read(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(last_os_error());
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

void InputFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw std::system_error(last_os_error());
}

#endif

std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit) {
  InputFile file(path);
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
