// The run: the window's side of the library's recovery run. The library
// checks the inputs, runs the recovery and logs every line of it; the
// window asks the disclaimer, starts the background worker and shows the
// outcome in boxes. The worker's boxes and the button's state are carried
// out on the UI thread while the worker waits (on_ui_thread); its log lines
// go straight into the log pane's text, which takes appends from any thread
// in order (log_view.hpp), so that a run of many files does not wait on the
// UI thread once per line.

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>

#include "dadadev/catalogue.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/recovery.hpp"
#include "decryptor_gui.hpp"
#include "window_internal.hpp"

namespace zavoridurivoz {

namespace fs = std::filesystem;

namespace {

std::atomic<int> live_workers{0};

// The kind of a failure, for the trace of a "Worker error".
std::string describe(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    std::string kind = dynamic_cast<const fs::filesystem_error*>(&error) != nullptr ? "std::filesystem::filesystem_error"
                                                                                     : "std::system_error";
    return kind + " (" + system->code().category().name() + " error " + std::to_string(system->code().value()) + ")";
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "std::bad_alloc";
  return std::string("exception of type ") + typeid(error).name();
}

std::string describe(const std::exception_ptr& failure) {
  if (!failure) return "exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return describe(error);
  } catch (...) {
    return "exception of unknown type";
  }
}

// What the run is doing, for the trace of a failure that escapes it: each
// stage begins with a line the run logs.
const char* stage_after(std::string_view line, const char* stage) {
  struct Start {
    std::string_view line;
    const char* stage;
  };
  static constexpr Start kStages[] = {
      {"Trying to derive keystream from custom pair:", "deriving the keystream from the custom pair"},
      {"Trying to derive keystream from known cleartexts...", "searching for encrypted copies of the known cleartexts"},
      {"Krel encrypted file with suffix: ", "reporting the keystream"},
      {"Keystream found (len=", "walking the start path"},
      {"Finished. Processed ", "reporting the result"},
  };
  for (const Start& start : kStages)
    if (line.substr(0, start.line.size()) == start.line) return start.stage;
  return stage;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) : state_(std::make_shared<State>()) {
  ++live_workers;
  thread_ = std::thread([state = state_, body = std::move(body)] {
    body();
    --live_workers;
    {
      const std::lock_guard lock(state->mutex);
      state->running.store(false);
    }
    state->ended.notify_all();
  });
}

WorkerThread::~WorkerThread() {
  if (!thread_.joinable()) return;
  // A body still running never holds the program open.
  if (running())
    thread_.detach();
  else
    thread_.join();
}

bool WorkerThread::wait_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended.wait_for(lock, timeout, [this] { return !state_->running.load(); })) return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

bool any_worker_running() noexcept { return live_workers.load() > 0; }

bool DecryptorGUI::wait_for_worker(std::chrono::milliseconds timeout) {
  if (!_worker_thread) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (_worker_thread->wait_for(std::chrono::milliseconds(10))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A call the worker made to this thread just before the window went.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void DecryptorGUI::on_ui_thread(const std::function<void()>& operation) {
  if (GetCurrentThreadId() == ui_thread_) {
    operation();
    return;
  }
  // Carried out by the UI thread's event loop, in order; returns when done.
  // Once the window is gone there is nothing left to show: the call fails
  // at once and the operation is dropped.
  if (const HWND window = hwnd(); window != nullptr)
    SendMessageW(window, detail::kRunOnUiThread, 0, reinterpret_cast<LPARAM>(&operation));
}

int DecryptorGUI::message_box(const std::wstring& text, const std::wstring& title, UINT type) {
  // Every line logged before the box is on screen before it opens.
  log_view_->flush();
  return MessageBoxW(hwnd(), text.c_str(), title.c_str(), type);
}

void DecryptorGUI::on_start() {
  if (_worker_thread && _worker_thread->running()) {
    message_box(L"Decryption is already running", L"Busy", MB_OK | MB_ICONINFORMATION);
    return;
  }
  dadadev::RecoveryRequest request;
  request.start = narrow(start_path_var.get());
  if (keystream_source_var.get() == L"custom") {
    request.source = dadadev::KeystreamSource::pair;
    request.cleartext = narrow(cleartext_path_var.get());
    request.encrypted = narrow(encrypted_path_var.get());
  } else {
    request.source = dadadev::KeystreamSource::builtin;
    request.catalogue = dadadev::KNOW_CLEARTEXTS;
  }
  dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  if (check.refusal) {
    message_box(widen(check.refusal->text), widen(check.refusal->title), MB_OK | MB_ICONERROR);
    return;
  }
  // This window exists only in the Windows build (the program entry refuses
  // other hosts), so the question for a non-Windows host never arises here.
  const std::wstring question =
      widen(dadadev::disclaimer) + L"\n\nDo you acknowledge the risks and wish to proceed with decryption?";
  if (message_box(question, L"Disclaimer - Read Carefully", MB_YESNO | MB_ICONQUESTION) != IDYES) return;

  EnableWindow(start_button, FALSE);
  // A run starts with an empty pane; its first line is the run's own.
  log_view_->append(L"", true);
  cancel_.reset();
  _worker_thread.emplace([this, plan = std::move(*check.plan)] { _worker(plan); });
}

void DecryptorGUI::show_from_worker(const std::wstring& text, const std::wstring& title, UINT type) {
  on_ui_thread([&] { message_box(text, title, type); });
}

void DecryptorGUI::_worker(const dadadev::RecoveryPlan& plan) {
  const char* doing = "starting the run";
  const dadadev::LogCallback log_callback = [this, &doing](std::string_view message) {
    doing = stage_after(message, doing);
    log_write(message);
  };
  try {
    try {
      report(dadadev::run_recovery(plan, log_callback, {}, cancel_.token()));
    } catch (const std::system_error& error) {
      const std::string text = error.what();
      if (error.code() == std::errc::permission_denied) {
        log_write("Permission error: " + text);
        show_from_worker(L"Permission error: " + widen(text) + L"\n\nTry running the decryptor as administrator.",
                         L"Permission Error", MB_OK | MB_ICONERROR);
      } else {
        log_write("Worker error: " + text + "\n  while " + doing + "\n  " + describe(error));
        show_from_worker(L"An error occurred: " + widen(text), L"Error", MB_OK | MB_ICONERROR);
      }
    } catch (const std::exception& error) {
      const std::string text = error.what();
      log_write("Worker error: " + text + "\n  while " + doing + "\n  " + describe(error));
      show_from_worker(L"An error occurred: " + widen(text), L"Error", MB_OK | MB_ICONERROR);
    } catch (...) {
      log_write(std::string("Worker error: unknown failure\n  while ") + doing + "\n  exception of unknown type");
      show_from_worker(L"An error occurred: unknown failure", L"Error", MB_OK | MB_ICONERROR);
    }
  } catch (...) {
    // Reporting the failure failed as well; the button still comes back.
  }
  try {
    on_ui_thread([this] { EnableWindow(start_button, TRUE); });
  } catch (...) {
  }
}

// The outcome's box; the run has logged every line of it already.
void DecryptorGUI::report(const dadadev::RecoveryOutcome& outcome) {
  // Only closing the window stops a run: there is no one left to tell.
  if (outcome.interrupted) return;
  switch (outcome.keystream) {
    case dadadev::KeystreamStatus::obtained:
      show_from_worker(L"Decryption finished. Processed " + std::to_wstring(outcome.summary.processed) + L" files.",
                       L"Done", MB_OK | MB_ICONINFORMATION);
      break;
    case dadadev::KeystreamStatus::not_proved:
      show_from_worker(
          L"Could not derive a keystream from the provided cleartext/encrypted pair. See log for details.",
          L"Keystream not found", MB_OK | MB_ICONWARNING);
      break;
    case dadadev::KeystreamStatus::not_found:
      show_from_worker(L"Could not derive a keystream from the known cleartexts. See log for details.",
                       L"Keystream not found", MB_OK | MB_ICONWARNING);
      break;
    case dadadev::KeystreamStatus::access_refused:
      show_from_worker(
          L"Permission error: " + widen(outcome.error) + L"\n\nTry running the decryptor as administrator.",
          L"Permission Error", MB_OK | MB_ICONERROR);
      break;
    case dadadev::KeystreamStatus::search_failed:
      log_write("Worker error: " + outcome.error +
                "\n  while searching for encrypted copies of the known cleartexts\n  " + describe(outcome.failure));
      show_from_worker(L"An error occurred: " + widen(outcome.error), L"Error", MB_OK | MB_ICONERROR);
      break;
  }
}

}  // namespace zavoridurivoz
