#pragma once
// The shell's common dialogs: choose a folder, open a file, save a file.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavoridurivoz {

struct FileType {
  std::wstring label;    ///< "Log files"
  std::wstring pattern;  ///< "*.log"
};

/// What a save dialog asks.
struct SaveRequest {
  std::wstring title;
  std::vector<FileType> types;    ///< offered in this order, the first selected
  std::wstring default_extension; ///< without its dot; added to a name typed without one
  std::wstring file_name;         ///< suggested
};

/// The dialog of "Save Log...".
[[nodiscard]] SaveRequest log_save_dialog();
/// The dialog of "Save Report...".
[[nodiscard]] SaveRequest report_save_dialog();

/// The folder part of a path text, worked out from the text alone: the text
/// without its last component; "." for a bare name.
[[nodiscard]] std::wstring folder_part(std::wstring_view text);

/// The process's current working directory.
[[nodiscard]] std::wstring current_folder();

/// Each returns the path chosen, or nothing when the user cancels. A folder
/// to start in that cannot be shown leaves the dialog's own choice.
[[nodiscard]] std::optional<std::wstring> choose_folder(HWND owner, const std::wstring& initial_folder);
[[nodiscard]] std::optional<std::wstring> choose_open_file(HWND owner, const std::wstring& title,
                                                           const std::wstring& initial_folder);
[[nodiscard]] std::optional<std::wstring> choose_save_file(HWND owner, const SaveRequest& request);

}  // namespace zavoridurivoz
