#pragma once
// The log pane's text as a file.

#include <optional>
#include <string>
#include <string_view>

namespace zavoridurivoz {

/// True when `text` is empty or holds only white space.
[[nodiscard]] bool is_blank(std::wstring_view text);

/// Writes `bytes` to `path` (created or emptied); the system's description
/// of the failure when that fails.
[[nodiscard]] std::optional<std::wstring> write_bytes_file(const std::wstring& path, std::string_view bytes);

/// Creates `path`, or replaces its content, with `text` (the pane's text,
/// whose line breaks are already CR LF) in UTF-8 without a byte-order mark.
/// Returns the system's description of the failure, if any; a file written
/// in part stays on disk.
[[nodiscard]] std::optional<std::wstring> write_log_file(const std::wstring& path, std::wstring_view text);

}  // namespace zavoridurivoz
