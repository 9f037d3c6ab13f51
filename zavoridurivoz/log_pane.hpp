#pragma once
// The log pane's text as a file.

#include <optional>
#include <string>
#include <string_view>

#include "dadadev/safe_file.hpp"

namespace zavoridurivoz {

/// True when `text` is empty or holds only white space.
[[nodiscard]] bool is_blank(std::wstring_view text);

/// Writes `bytes` to `path` by the library's one safe way
/// (dadadev::write_file_safely): never through a link, over a file `guard`
/// protects or over anything but a regular file, and an earlier file stays
/// whole until the new one is complete. Why it was refused or failed, if it
/// was ("cannot write PATH: it is a symbolic link", the system's description).
[[nodiscard]] std::optional<std::wstring> write_bytes_file(const std::wstring& path, std::string_view bytes,
                                                           const dadadev::WriteGuard& guard = {});

/// The same with `text` (the pane's text, whose line breaks are already
/// CR LF) in UTF-8 without a byte-order mark.
[[nodiscard]] std::optional<std::wstring> write_log_file(const std::wstring& path, std::wstring_view text,
                                                         const dadadev::WriteGuard& guard = {});

}  // namespace zavoridurivoz
