#pragma once
// Paths stay std::filesystem::path everywhere; text is made only for messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace dadadev {

/// The path as the user gave it, in UTF-8, for a message.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

/// The path for a line of the log: path_to_utf8 with what could forge a
/// line or drive a terminal shown escaped (see escape_for_log).
[[nodiscard]] std::string path_to_log(const std::filesystem::path& path);

/// `text` (UTF-8, perhaps not valid) for a line of the log: line feed,
/// carriage return and tab as `\n`, `\r`, `\t`; every other C0 control
/// character, DEL and each byte that is not part of valid UTF-8 as `\xHH`
/// (two lower-case hex digits); the C1 controls (U+0080 to U+009F), the line
/// and paragraph separators and the bidirectional embeddings, overrides and
/// isolates as `\uHHHH`. On POSIX a backslash, legal in a name, is doubled,
/// so that the escaped text reads back to one name only; on Windows, where it
/// only separates, it stays. Everything else is kept as is.
[[nodiscard]] std::string escape_for_log(std::string_view text);

/// A path from UTF-8 text (a command line argument, a saved suffix).
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

/// Text typed for a start folder, trimmed of white space at both ends and in
/// the host's normal form: repeated separators collapse, "." components and a
/// trailing separator go (a root keeps its own), and on Windows forward
/// slashes become backslashes. ".." stays: it may cross a link.
[[nodiscard]] std::filesystem::path start_path_from_text(std::string_view text);

/// start_path_from_text without the trimming: for a name that begins or
/// ends with a blank, as a file system allows.
[[nodiscard]] std::filesystem::path normal_path_from_text(std::string_view text);

/// `text` without white space at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace dadadev
