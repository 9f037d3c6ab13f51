#pragma once
// Paths stay std::filesystem::path everywhere; text is made only for messages.

#include <filesystem>
#include <string>
#include <string_view>

namespace dadadev {

/// The path as the user gave it, in UTF-8, for a message.
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

/// A path from UTF-8 text (a command line argument, a saved suffix).
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);

/// Text typed for a start folder, trimmed of white space at both ends and in
/// the host's normal form: repeated separators collapse, "." components and a
/// trailing separator go (a root keeps its own), and on Windows forward
/// slashes become backslashes. ".." stays: it may cross a link.
[[nodiscard]] std::filesystem::path start_path_from_text(std::string_view text);

/// `text` without white space at either end.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace dadadev
