// The progress bar and its line of text: live while a run goes, idle
// between runs. The worker only stores its reports (run_control.cpp); the
// UI thread shows the latest on a timer, so a walk of many small files
// never waits for the window.

#include <windows.h>
// windows.h first: commctrl.h relies on its types.
#include <commctrl.h>

#include <cmath>

#include "decryptor_gui.hpp"
#include "window_internal.hpp"

namespace zavoridurivoz {

namespace {

constexpr wchar_t kIdle[] = L"Idle";

void set_text_if_changed(HWND control, const std::wstring& text) {
  if (window_text(control) != text) SetWindowTextW(control, text.c_str());
}

}  // namespace

void DecryptorGUI::show_running(bool running) {
  run_going_ = running;
  SetWindowTextW(start_button, running ? L"Cancel" : L"Start Decryption");
  EnableWindow(save_report_button, !running && !report_text_.empty() ? TRUE : FALSE);
  if (running) {
    {
      const std::lock_guard lock(progress_mutex_);
      progress_.reset();
    }
    EnableWindow(start_button, TRUE);
    SetTimer(hwnd(), detail::kProgressTimer, detail::kProgressIntervalMs, nullptr);
    SendMessageW(progress_bar, PBM_SETPOS, 0, 0);
    set_text_if_changed(progress_text, L"Starting...");
    return;
  }
  KillTimer(hwnd(), detail::kProgressTimer);
  SendMessageW(progress_bar, PBM_SETPOS, 0, 0);
  set_text_if_changed(progress_text, kIdle);
}

void DecryptorGUI::show_progress() {
  std::string line;
  std::optional<double> fraction;
  {
    const std::lock_guard lock(progress_mutex_);
    if (!progress_) return;
    line = progress_->line();
    fraction = progress_->fraction();
  }
  if (line.empty()) return;
  set_text_if_changed(progress_text, widen(line));
  const auto range = static_cast<double>(SendMessageW(progress_bar, PBM_GETRANGE, FALSE, 0));
  if (fraction) SendMessageW(progress_bar, PBM_SETPOS, static_cast<WPARAM>(std::lround(*fraction * range)), 0);
}

}  // namespace zavoridurivoz
