// The log pane: appending messages and saving them to a file.

#include "log_pane.hpp"

#include <algorithm>
#include <cwctype>

#include "decryptor_gui.hpp"
#include "dialogs.hpp"

namespace zavoridurivoz {

bool is_blank(std::wstring_view text) {
  for (const wchar_t c : text)
    if (std::iswspace(static_cast<wint_t>(c)) == 0) return false;
  return true;
}

std::optional<std::wstring> write_log_file(const std::wstring& path, std::wstring_view text) {
  return write_bytes_file(path, narrow(text));
}

std::optional<std::wstring> write_bytes_file(const std::wstring& path, std::string_view bytes) {
  FileHandle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return system_message(GetLastError());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file.get(), bytes.data() + written, piece, &done, nullptr)) return system_message(GetLastError());
    written += done;
  }
  if (!file.close()) return system_message(GetLastError());
  return std::nullopt;
}

void DecryptorGUI::log_write(std::string_view msg, bool clear) {
  // From any thread: the message is in the pane's text when this returns,
  // after every earlier one; the pane shows it within LogView::kRepaintMs,
  // and before any box that follows it (message_box).
  log_view_->append(with_crlf(widen(msg)) + L"\r\n", clear);
}

void DecryptorGUI::save_log() {
  // The pane holds each message followed by its line break, nothing more.
  const std::wstring text = window_text(log);
  if (is_blank(text)) {
    message_box(L"The log is currently empty.", L"Nothing to save", MB_OK | MB_ICONINFORMATION);
    return;
  }
  const std::optional<std::wstring> path = choose_save_file(hwnd(), log_save_dialog());
  if (!path) return;
  if (const std::optional<std::wstring> error = write_log_file(*path, text)) {
    message_box(L"Could not save log: " + *error, L"Save failed", MB_OK | MB_ICONERROR);
    return;
  }
  message_box(L"Log saved to:\n" + *path, L"Log saved", MB_OK | MB_ICONINFORMATION);
}

}  // namespace zavoridurivoz
