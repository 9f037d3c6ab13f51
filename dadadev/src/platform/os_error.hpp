#pragma once
// Errors reported by the operating system, as std::error_code.
//
// On POSIX the code is errno in the generic category. On Windows it is the
// GetLastError() value in a category whose message() is the system's own
// wording and which maps the usual codes to std::errc, so that callers can
// test `code == std::errc::permission_denied` on both.

#include <string>
#include <system_error>

namespace dadadev::detail {

/// The error of the last failed system call of this thread.
[[nodiscard]] std::error_code last_os_error() noexcept;

/// The system's description of `code`, one line, no trailing period or blank.
[[nodiscard]] std::string error_text(const std::error_code& code);

#ifdef _WIN32
[[nodiscard]] const std::error_category& win32_category() noexcept;
#endif

}  // namespace dadadev::detail
