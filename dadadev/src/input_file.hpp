#pragma once
// A file opened for reading only, closed on every path.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace dadadev::detail {

/// Every failure throws std::system_error whose code() is the system's own
/// (see os_error.hpp). A folder in place of a file fails on open.
class InputFile {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// False for pipes, devices and the like, whose size() means nothing.
  [[nodiscard]] bool is_regular() const;

  /// The size the file has now.
  [[nodiscard]] std::uint64_t size() const;

  /// Fills `buffer` from the current position; returns fewer bytes only at
  /// the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer);

  /// Back to the first byte, to read the file again through the same handle.
  void rewind();

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

/// The whole content of a small file (a saved keystream, a catalogue entry).
/// Throws std::system_error, or std::length_error above `limit` bytes.
[[nodiscard]] std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace dadadev::detail
