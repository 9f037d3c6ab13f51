#pragma once
// The main window: its inputs, the log pane and the run control. Every
// member function runs on the thread that created the window (the UI
// thread), except log_write, cancel_run and the worker's own: _worker,
// report and show_from_worker (see run_control.cpp).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dadadev/cancel.hpp"
#include "dadadev/progress_text.hpp"
#include "dadadev/recovery.hpp"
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

/// The value a group of radio buttons shares: the value of the button
/// shown as selected. A click stores the button's value before the
/// buttons' action runs.
class RadioChoice {
 public:
  struct Button {
    std::wstring value;
    HWND button;
  };
  void bind(std::vector<Button> buttons) { buttons_ = std::move(buttons); }
  [[nodiscard]] const std::wstring& get() const noexcept { return value_; }
  /// Stores `value` and shows the button that has it as selected.
  void set(const std::wstring& value);

 private:
  std::wstring value_;
  std::vector<Button> buttons_;
};

/// A background thread that does not keep the program alive, and whether
/// its body is still running.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> body);
  /// Joins the thread once its body has ended; one still running is left
  /// to end on its own.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  [[nodiscard]] bool running() const noexcept { return state_->running.load(); }
  /// Waits up to `timeout` for the body to end; true when it has, and the
  /// thread is then joined.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  struct State {
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable ended;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// Whether any worker of this process is still running.
[[nodiscard]] bool any_worker_running() noexcept;

/// The main window; hwnd() is the top-level window.
class DecryptorGUI final : public Window {
 public:
  /// Builds and shows the window; the admin notice follows 100 ms after the
  /// event loop of this thread runs.
  DecryptorGUI();
  /// Destroys the window if it is still open.
  ~DecryptorGUI() override;
  DecryptorGUI(const DecryptorGUI&) = delete;
  DecryptorGUI& operator=(const DecryptorGUI&) = delete;

  /// The control behind `log`; UI thread only.
  [[nodiscard]] const LogView& log_view() const noexcept { return *log_view_; }

  EntryText start_path_var;
  /// "builtin", "custom", "keystream" (a saved keystream file) or
  /// "reference" (a folder of known files).
  RadioChoice keystream_source_var;
  EntryText cleartext_path_var;
  EntryText encrypted_path_var;
  EntryText keystream_file_var;
  EntryText reference_folder_var;
  /// "beside" (outputs beside the encrypted files) or "folder".
  RadioChoice output_target_var;
  EntryText output_folder_var;

  HWND start_entry = nullptr;
  HWND cleartext_entry = nullptr;
  HWND cleartext_browse_button = nullptr;
  HWND encrypted_entry = nullptr;
  HWND encrypted_browse_button = nullptr;
  HWND keystream_file_entry = nullptr;
  HWND keystream_file_browse_button = nullptr;
  HWND reference_folder_entry = nullptr;
  HWND reference_folder_browse_button = nullptr;
  HWND infer_check = nullptr;
  HWND output_folder_entry = nullptr;
  HWND output_folder_browse_button = nullptr;
  /// "Start Decryption", and "Cancel" while a run goes.
  HWND start_button = nullptr;
  HWND progress_bar = nullptr;
  HWND progress_text = nullptr;
  HWND save_report_button = nullptr;
  HWND header_text = nullptr;
  HWND log = nullptr;
  std::optional<WorkerThread> _worker_thread;

  void _show_admin_notice();
  void browse();
  void _on_keystream_source_change();
  void browse_cleartext();
  void browse_encrypted();
  void browse_keystream_file();
  void browse_reference_folder();
  void _on_output_target_change();
  void browse_output_folder();
  /// Appends `msg` (UTF-8) and a line break, after emptying the pane when
  /// `clear` is set. Any thread; see log_pane.cpp.
  void log_write(std::string_view msg, bool clear = false);
  void save_log();
  /// Saves the last run's report (JSON Lines); UI thread.
  void save_report();
  void on_start();
  /// "Cancel": asks the run to stop; the button comes back once the worker
  /// has cleaned up.
  void on_cancel();
  void _worker(dadadev::RecoveryPlan plan);

  /// Asks a run under way to stop at its next safe point; the window does
  /// so when it is destroyed. Any thread.
  void cancel_run() noexcept { cancel_.cancel(); }
  /// Waits up to `timeout` for the worker to end, answering its calls to
  /// this thread meanwhile; true when no worker runs. UI thread.
  bool wait_for_worker(std::chrono::milliseconds timeout);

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
    HWND keystream_file_radio = nullptr;
    HWND keystream_file_label = nullptr;
    HWND reference_radio = nullptr;
    HWND reference_label = nullptr;
    HWND beside_radio = nullptr;
    HWND output_folder_radio = nullptr;
    HWND save_log_button = nullptr;
  };

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  void create_controls();
  void apply_fonts();
  void layout();
  void on_command(int id, int code);
  void report(const dadadev::RecoveryPlan& plan, const dadadev::RecoveryOutcome& outcome);
  /// The request the inputs describe; a refusal of the window's own (an
  /// output folder chosen but not named) in `refusal`.
  [[nodiscard]] dadadev::RecoveryRequest request_from_inputs(std::optional<dadadev::Refusal>& refusal) const;
  /// The run's look: "Cancel" and a live progress bar while it goes.
  void show_running(bool running);
  /// Shows the latest progress the worker reported; UI thread, on a timer.
  void show_progress();
  /// A box on the UI thread, from the worker; returns once it is answered.
  void show_from_worker(const std::wstring& text, const std::wstring& title, UINT type);

  /// Runs `operation` on the UI thread and returns once it has completed.
  void on_ui_thread(const std::function<void()>& operation);
  int message_box(const std::wstring& text, const std::wstring& title, UINT type);

  DWORD ui_thread_ = 0;
  // The run's stop request, reset for each run.
  dadadev::CancelSource cancel_;
  Font font_;
  Layout controls_;
  std::unique_ptr<LogView> log_view_;
  // A run goes: the start button reads "Cancel". UI thread.
  bool run_going_ = false;
  // The worker's latest progress, taken by the UI thread's timer; made at
  // the run's first report, where the rate starts.
  std::mutex progress_mutex_;
  std::optional<dadadev::ProgressText> progress_;
  // The last run's report, JSON Lines; empty when it walked nothing. UI thread.
  std::string report_text_;
  // What a saved log or report must not replace: the last run's inputs and
  // folders. UI thread.
  dadadev::WriteGuard last_run_guard_;
};

}  // namespace zavoridurivoz
