#pragma once
// The main window: its inputs, the log pane and the run control. Every
// member function runs on the thread that created the window (the UI
// thread), except log_write and _worker (see run_control.cpp).

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log_view.hpp"
#include "win32.hpp"

namespace zavoridurivoz {

/// A text value bound to an entry: the entry's own text.
class EntryText {
 public:
  void bind(HWND entry) noexcept { entry_ = entry; }
  [[nodiscard]] std::wstring get() const { return window_text(entry_); }
  void set(const std::wstring& text) const { SetWindowTextW(entry_, text.c_str()); }

 private:
  HWND entry_ = nullptr;
};

/// The value the two source radio buttons share: "builtin" or "custom".
/// A click stores the button's value before the buttons' action runs.
class SourceChoice {
 public:
  void bind(HWND builtin_button, HWND custom_button) noexcept {
    builtin_ = builtin_button;
    custom_ = custom_button;
  }
  [[nodiscard]] const std::wstring& get() const noexcept { return value_; }
  /// Stores `value` and shows the button that has it as selected.
  void set(const std::wstring& value);

 private:
  std::wstring value_;
  HWND builtin_ = nullptr;
  HWND custom_ = nullptr;
};

/// A background thread that does not keep the program alive, and whether
/// its body is still running.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> body);
  [[nodiscard]] bool running() const noexcept { return running_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> running_;
};

/// Whether any worker of this process is still running.
[[nodiscard]] bool any_worker_running() noexcept;

class DecryptorGUI {
 public:
  /// Builds and shows the window; the admin notice follows 100 ms after the
  /// event loop of this thread runs.
  DecryptorGUI();
  /// Destroys the window if it is still open.
  ~DecryptorGUI();
  DecryptorGUI(const DecryptorGUI&) = delete;
  DecryptorGUI& operator=(const DecryptorGUI&) = delete;

  /// The top-level window.
  [[nodiscard]] HWND hwnd() const noexcept { return hwnd_; }
  /// The control behind `log`; UI thread only.
  [[nodiscard]] const LogView& log_view() const noexcept { return *log_view_; }

  EntryText start_path_var;
  SourceChoice keystream_source_var;
  EntryText cleartext_path_var;
  EntryText encrypted_path_var;

  HWND start_entry = nullptr;
  HWND cleartext_entry = nullptr;
  HWND cleartext_browse_button = nullptr;
  HWND encrypted_entry = nullptr;
  HWND encrypted_browse_button = nullptr;
  HWND start_button = nullptr;
  HWND header_text = nullptr;
  HWND log = nullptr;
  std::optional<WorkerThread> _worker_thread;

  void _show_admin_notice();
  void browse();
  void _on_keystream_source_change();
  void browse_cleartext();
  void browse_encrypted();
  /// Appends `msg` (UTF-8) and a line break, after emptying the pane when
  /// `clear` is set. Any thread; see log_pane.cpp.
  void log_write(std::string_view msg, bool clear = false);
  void save_log();
  void on_start();
  void _worker(const std::filesystem::path& start_path, bool use_custom_pair, const std::string& cleartext_path,
               const std::string& encrypted_path);

 private:
  // Controls referred to only while building and laying out the window.
  struct Layout {
    HWND info_frame = nullptr;
    HWND log_frame = nullptr;
    HWND start_label = nullptr;
    HWND start_browse_button = nullptr;
    HWND builtin_radio = nullptr;
    HWND custom_radio = nullptr;
    HWND cleartext_label = nullptr;
    HWND encrypted_label = nullptr;
    HWND save_log_button = nullptr;
  };

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void create_controls();
  void apply_fonts();
  void layout();
  void on_command(int id, int code);
  [[nodiscard]] int scale(int pixels) const noexcept;

  /// Runs `operation` on the UI thread and returns once it has completed.
  void on_ui_thread(const std::function<void()>& operation);
  int message_box(const std::wstring& text, const std::wstring& title, UINT type);

  HWND hwnd_ = nullptr;
  DWORD ui_thread_ = 0;
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  Font font_;
  Layout controls_;
  std::unique_ptr<LogView> log_view_;
};

}  // namespace zavoridurivoz
