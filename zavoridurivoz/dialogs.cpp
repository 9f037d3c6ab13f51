// The browse handlers and the common item dialogs behind them.

#include "dialogs.hpp"

// dialogs.hpp brought windows.h, which the shell headers rely on.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include "decryptor_gui.hpp"
#include "win32.hpp"

namespace zavoridurivoz {

namespace {

std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring result(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, result.data(), nullptr);
  result.resize(length < size ? length : 0);
  return result.empty() ? path : result;
}

void start_in(IFileDialog* dialog, const std::wstring& folder) {
  if (folder.empty()) return;
  ComRef<IShellItem> item;
  if (SUCCEEDED(SHCreateItemFromParsingName(full_path(folder).c_str(), nullptr, IID_IShellItem, item.put_void())))
    dialog->SetFolder(item.get());
}

std::optional<std::wstring> show(IFileDialog* dialog, HWND owner) {
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled, or could not open
  ComRef<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
  CoTaskString path;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, path.put()))) return std::nullopt;
  return path.str();
}

template <class Dialog>
bool create(const CLSID& kind, const IID& interface_id, ComRef<Dialog>& dialog) {
  return SUCCEEDED(CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, interface_id, dialog.put_void()));
}

void add_options(IFileDialog* dialog, FILEOPENDIALOGOPTIONS more) {
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | more);
}

}  // namespace

SaveRequest log_save_dialog() {
  return {L"Save log to file",
          {{L"Log files", L"*.log"}, {L"Text files", L"*.txt"}, {L"All files", L"*.*"}},
          L"log",
          L"zavoridurivoz.log"};
}

SaveRequest report_save_dialog() {
  return {L"Save report to file",
          {{L"JSON Lines reports", L"*.jsonl"}, {L"All files", L"*.*"}},
          L"jsonl",
          L"zavoridurivoz-report.jsonl"};
}

std::wstring folder_part(std::wstring_view text) {
  const std::filesystem::path folder = std::filesystem::path(text).parent_path();
  return folder.empty() ? L"." : folder.wstring();
}

std::wstring current_folder() {
  std::error_code ignored;
  return std::filesystem::current_path(ignored).wstring();
}

std::optional<std::wstring> choose_folder(HWND owner, const std::wstring& initial_folder) {
  ComRef<IFileOpenDialog> dialog;
  if (!create(CLSID_FileOpenDialog, IID_IFileOpenDialog, dialog)) return std::nullopt;
  add_options(dialog.get(), FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  start_in(dialog.get(), initial_folder);
  return show(dialog.get(), owner);
}

std::optional<std::wstring> choose_open_file(HWND owner, const std::wstring& title,
                                             const std::wstring& initial_folder) {
  ComRef<IFileOpenDialog> dialog;
  if (!create(CLSID_FileOpenDialog, IID_IFileOpenDialog, dialog)) return std::nullopt;
  add_options(dialog.get(), FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST);
  dialog->SetTitle(title.c_str());
  start_in(dialog.get(), initial_folder);
  return show(dialog.get(), owner);
}

std::optional<std::wstring> choose_save_file(HWND owner, const SaveRequest& request) {
  ComRef<IFileSaveDialog> dialog;
  if (!create(CLSID_FileSaveDialog, IID_IFileSaveDialog, dialog)) return std::nullopt;
  add_options(dialog.get(), FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST);
  dialog->SetTitle(request.title.c_str());
  std::vector<COMDLG_FILTERSPEC> types;
  for (const FileType& type : request.types) types.push_back({type.label.c_str(), type.pattern.c_str()});
  if (!types.empty()) {
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
    dialog->SetFileTypeIndex(1);
  }
  dialog->SetDefaultExtension(request.default_extension.c_str());
  dialog->SetFileName(request.file_name.c_str());
  return show(dialog.get(), owner);
}

void DecryptorGUI::browse() {
  const std::wstring start = start_path_var.get();
  if (auto folder = choose_folder(hwnd(), start.empty() ? current_folder() : start)) start_path_var.set(*folder);
}

void DecryptorGUI::browse_cleartext() {
  const std::wstring current = cleartext_path_var.get();
  if (auto file = choose_open_file(hwnd(), L"Select known-cleartext file",
                                   current.empty() ? current_folder() : folder_part(current)))
    cleartext_path_var.set(*file);
}

void DecryptorGUI::browse_encrypted() {
  const std::wstring current = encrypted_path_var.get();
  if (auto file = choose_open_file(hwnd(), L"Select the matching encrypted (.Krel/.krel) file",
                                   current.empty() ? current_folder() : folder_part(current)))
    encrypted_path_var.set(*file);
}

void DecryptorGUI::browse_keystream_file() {
  const std::wstring current = keystream_file_var.get();
  if (auto file = choose_open_file(hwnd(), L"Select a saved keystream file",
                                   current.empty() ? current_folder() : folder_part(current)))
    keystream_file_var.set(*file);
}

void DecryptorGUI::browse_reference_folder() {
  const std::wstring current = reference_folder_var.get();
  if (auto folder = choose_folder(hwnd(), current.empty() ? current_folder() : current))
    reference_folder_var.set(*folder);
}

void DecryptorGUI::browse_output_folder() {
  const std::wstring current = output_folder_var.get();
  if (auto folder = choose_folder(hwnd(), current.empty() ? current_folder() : current)) output_folder_var.set(*folder);
}

}  // namespace zavoridurivoz
