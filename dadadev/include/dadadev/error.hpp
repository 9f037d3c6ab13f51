#pragma once
// The one error type at the library's boundary: what kind of failure, the
// path it concerns and a text for people. Front ends map the kind to their
// own words (a box and its title, an exit status) and show the text as is.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace dadadev {

enum class ErrorKind : std::uint8_t {
  access_refused,  ///< the system refused access: more rights may help
  not_found,       ///< a file or folder named is not there
  unsafe_target,   ///< a file the library would write is refused (a link, an input...)
  bad_input,       ///< an input is damaged or not what it must be (a keystream file)
  io,              ///< reading or writing failed otherwise
  internal,        ///< anything else: out of memory, a fault of the program
};

/// The kind in a few words, lower case ("access refused").
[[nodiscard]] std::string_view kind_text(ErrorKind kind) noexcept;

/// The kind of a system error: access refused, not found, else input/output.
[[nodiscard]] ErrorKind error_kind(const std::error_code& code) noexcept;

class Error : public std::runtime_error {
 public:
  /// `text`: a sentence or clause fit to show the user (what()). `cause`:
  /// what raised it, for a trace ("std::system_error (system error 5)").
  Error(ErrorKind kind, const std::string& text, std::filesystem::path path = {}, std::string cause = {});

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  /// Empty when the failure concerns no one path.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& cause() const noexcept { return cause_; }

 private:
  ErrorKind kind_;
  std::filesystem::path path_;
  std::string cause_;
};

/// The exception being handled, as an Error: itself when it is one; a
/// system error by its code (access refused, not found, else input/output),
/// with the path of a filesystem error; anything else internal. Call only
/// inside a catch block.
[[nodiscard]] Error current_error();

}  // namespace dadadev
