#pragma once
// Drives the real window as a user would: the window runs on its own UI
// thread inside the test process, and the test thread sends it the messages
// that typing, clicking and answering boxes produce.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admin.hpp"
#include "decryptor_gui.hpp"

namespace gui_testing {

using namespace std::chrono_literals;

/// Long enough for a run under wine on a loaded machine.
inline constexpr std::chrono::milliseconds kPatience = 60s;

/// Waits until `ready` holds; false after `timeout`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kPatience);

class WindowDriver {
 public:
  /// Opens the window; `probe` stands in for the admin probe (nullptr: the real one).
  explicit WindowDriver(zavoridurivoz::AdminProbe probe = elevated);
  /// Waits for a run under way to end, then ends the window's thread.
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  /// Read-only use from the test thread: the window handles and the worker.
  [[nodiscard]] zavoridurivoz::DecryptorGUI& gui() const { return *gui_; }
  [[nodiscard]] HWND window() const { return gui_->hwnd(); }
  [[nodiscard]] DWORD ui_thread() const { return ui_thread_id_; }

  /// Runs `action` on the UI thread and waits for it.
  void on_ui(const std::function<void()>& action) const;

  /// Types `text` into an entry (replacing what it holds).
  void type(HWND entry, const std::wstring& text) const;
  /// Clicks a button or radio button; returns at once (the click may open a box).
  void click(HWND button) const;
  /// The radio buttons, found by their captions.
  [[nodiscard]] HWND control(const std::wstring& caption) const;

  /// The open message box of the UI thread titled `title`, once it shows.
  [[nodiscard]] HWND wait_for_box(const std::wstring& title, std::chrono::milliseconds timeout = kPatience) const;
  /// Any message box (or common dialog) of the UI thread open now.
  [[nodiscard]] std::vector<HWND> open_dialogs() const;
  /// Presses a box's button (IDOK, IDYES, IDNO) and waits for the box to close.
  void answer(HWND box, int button) const;

  /// The log pane as lines (the pane's text split at its line breaks; the
  /// text after the last break is the last element, empty when the text ends
  /// with a break).
  [[nodiscard]] std::vector<std::wstring> log_lines() const;
  [[nodiscard]] std::wstring log_text() const;

  /// Whether the window's worker is still running.
  [[nodiscard]] bool worker_running() const;
  /// Waits for the worker to end (it ends after its last box).
  bool wait_for_worker() const;

  /// A process that is elevated, not elevated, or cannot tell.
  static std::optional<bool> elevated() { return true; }
  static std::optional<bool> not_elevated() { return false; }
  static std::optional<bool> cannot_tell() { return std::nullopt; }

 private:
  void run_ui_thread();

  std::thread ui_;
  DWORD ui_thread_id_ = 0;
  std::unique_ptr<zavoridurivoz::DecryptorGUI> gui_;
  std::mutex mutex_;
  std::condition_variable started_;
  bool ready_ = false;
};

/// The text of a message box.
[[nodiscard]] std::wstring box_text(HWND box);
/// A window's text, read by message from any thread.
[[nodiscard]] std::wstring text_of(HWND window);
/// UTF-16 lines split at "\r\n".
[[nodiscard]] std::vector<std::wstring> split_lines(const std::wstring& text);

}  // namespace gui_testing
