#pragma once
// A file opened for reading only, closed on every path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace dadadev::detail {

class OpenFolder;

/// Every failure throws std::system_error whose code() is the system's own
/// (see os_error.hpp) or an InputError. A folder in place of a file fails on
/// open (InputError::is_a_folder). Opening never waits: a FIFO is opened
/// without blocking, and O_NONBLOCK is cleared again where it may be read.
class InputFile {
 public:
  enum class Kind {
    any,           ///< pipes and devices too
    regular_only,  ///< what a tree holds: see below
  };

  /// With Kind::regular_only the file is opened without blocking (a FIFO
  /// would wait for a writer forever) and refused unless it is a regular
  /// file, after following a link: std::system_error with
  /// make_error_code(InputError::not_a_regular_file). Its size is taken
  /// then, and reading stops there: a link to an endless device or a file
  /// that grows meanwhile is never read past it.
  explicit InputFile(const std::filesystem::path& path, Kind kind = Kind::any);
  /// The file `name` in `folder` (a link there followed), opened through the
  /// folder's handle.
  InputFile(const OpenFolder& folder, const std::filesystem::path::string_type& name, Kind kind);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// False for pipes, devices and the like, whose size() means nothing.
  [[nodiscard]] bool is_regular() const;

  /// Who may read it, as taken on opening (of a link's target): what its
  /// outputs get. POSIX only; nothing on Windows.
  struct Access {
    unsigned mode = 0;  ///< permission bits, setuid/setgid/sticky included
    unsigned owner = 0;
    unsigned group = 0;
  };
  [[nodiscard]] const std::optional<Access>& access() const noexcept { return access_; }

  /// Kind::any: the size the file has now. Kind::regular_only: the size it
  /// had when it was opened.
  [[nodiscard]] std::uint64_t size() const;

  /// Kind::regular_only: whether the file's size now differs from the size
  /// taken when it was opened (it was written to while being read).
  [[nodiscard]] bool size_changed() const;

  /// Fills `buffer` from the current position; returns fewer bytes only at
  /// the end of the file (Kind::regular_only: at the size taken on opening).
  std::size_t read(std::span<std::uint8_t> buffer);

  /// Back to the first byte, to read the file again through the same handle.
  void rewind() { seek(0); }

  /// Reading goes on at `offset` (past the end, reading gives nothing).
  void seek(std::uint64_t offset);

 private:
  [[nodiscard]] std::uint64_t current_size() const;
#ifndef _WIN32
  void open_at(int folder, const char* name, Kind kind);
#endif

#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
  bool capped_ = false;
  std::uint64_t size_at_open_ = 0;
  std::uint64_t position_ = 0;
  std::optional<Access> access_;
};

/// Failures of the library's own, beside the system's: what stands at the
/// path instead of a regular file. Their message says what it is ("a FIFO
/// (named pipe), not a regular file").
enum class InputError { not_a_regular_file = 1, is_a_folder, is_a_fifo, is_a_socket, is_a_device };
[[nodiscard]] std::error_code make_error_code(InputError error) noexcept;

/// Whether `code` is one of InputError: the path names no regular file.
[[nodiscard]] bool is_not_regular(const std::error_code& code) noexcept;

/// The whole content of a small file (a saved keystream, a catalogue entry).
/// Throws std::system_error, or std::length_error above `limit` bytes.
[[nodiscard]] std::string read_small_file(const std::filesystem::path& path, std::uint64_t limit);

/// The same for a file already open, from its current position.
[[nodiscard]] std::string read_rest(InputFile& file, std::uint64_t limit);

}  // namespace dadadev::detail

template <>
struct std::is_error_code_enum<dadadev::detail::InputError> : std::true_type {};
