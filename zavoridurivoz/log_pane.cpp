// The log pane: appending messages and saving them to a file.

#include "log_pane.hpp"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <filesystem>
#include <system_error>

#include "decryptor_gui.hpp"
#include "dialogs.hpp"

namespace zavoridurivoz {

bool is_blank(std::wstring_view text) {
  for (const wchar_t c : text)
    if (std::iswspace(static_cast<wint_t>(c)) == 0) return false;
  return true;
}

std::optional<std::wstring> write_log_file(const std::wstring& path, std::wstring_view text,
                                          const dadadev::WriteGuard& guard) {
  return write_bytes_file(path, narrow(text), guard);
}

std::optional<std::wstring> write_bytes_file(const std::wstring& path, std::string_view bytes,
                                            const dadadev::WriteGuard& guard) {
  try {
    dadadev::write_file_safely(std::filesystem::path(path),
                               dadadev::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                               guard, dadadev::FileAccess::shared);
  } catch (const dadadev::UnsafeTargetError& error) {
    return widen(error.what());
  } catch (const std::system_error& error) {
    return system_message(static_cast<DWORD>(error.code().value()));
  }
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
  if (const std::optional<std::wstring> error = write_log_file(*path, text, last_run_guard_)) {
    message_box(L"Could not save log: " + *error, L"Save failed", MB_OK | MB_ICONERROR);
    return;
  }
  message_box(L"Log saved to:\n" + *path, L"Log saved", MB_OK | MB_ICONINFORMATION);
}

}  // namespace zavoridurivoz
