// The run: the window's side of the library's recovery run. The library
// checks the inputs, runs the recovery and logs every line of it; the
// window asks the disclaimer, starts the background worker and shows the
// outcome in boxes. The worker's boxes and the button's state are carried
// out on the UI thread while the worker waits (on_ui_thread); its log lines
// go straight into the log pane's text, which takes appends from any thread
// in order (log_view.hpp), so that a run of many files does not wait on the
// UI thread once per line.

#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "dadadev/catalogue.hpp"
#include "dadadev/error.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "dadadev/run_report.hpp"
#include "decryptor_gui.hpp"
#include "window_internal.hpp"

namespace zavoridurivoz {


namespace {

std::atomic<int> live_workers{0};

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

dadadev::RecoveryRequest DecryptorGUI::request_from_inputs(std::optional<dadadev::Refusal>& refusal) const {
  dadadev::RecoveryRequest request;
  request.start = narrow(start_path_var.get());
  const std::wstring& source = keystream_source_var.get();
  // One source at a time, the one the radio buttons chose.
  if (source == L"custom") {
    request.sources = {dadadev::KnownPair{narrow(cleartext_path_var.get()), narrow(encrypted_path_var.get())}};
  } else if (source == L"keystream") {
    request.sources = {dadadev::KeystreamFileSource{narrow(keystream_file_var.get())}};
  } else if (source == L"reference") {
    // The known files found in the folder are the only proved source.
    request.references = {narrow(reference_folder_var.get())};
  } else {
    request.sources = {dadadev::CatalogueSource{dadadev::KNOW_CLEARTEXTS, {}}};
  }
  request.infer = SendMessageW(infer_check, BM_GETCHECK, 0, 0) == BST_CHECKED;
  if (output_target_var.get() == L"folder") {
    request.output = narrow(output_folder_var.get());
    // The library takes an empty output folder for "beside the encrypted
    // files"; here the user chose a folder and named none.
    if (dadadev::trim(request.output).empty())
      refusal = dadadev::Refusal{"Missing output folder", "Please provide a folder for the recovered files."};
  }
  return request;
}

void DecryptorGUI::on_start() {
  if (_worker_thread && _worker_thread->running()) {
    message_box(L"Decryption is already running", L"Busy", MB_OK | MB_ICONINFORMATION);
    return;
  }
  std::optional<dadadev::Refusal> own_refusal;
  const dadadev::RecoveryRequest request = request_from_inputs(own_refusal);
  dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  // The library's checks come first: they follow the window's order.
  if (!check.refusal && own_refusal) check.refusal = own_refusal;
  if (check.refusal) {
    message_box(widen(check.refusal->text), widen(check.refusal->title), MB_OK | MB_ICONERROR);
    return;
  }
  // This window exists only in the Windows build (the program entry refuses
  // other hosts), so the question for a non-Windows host never arises here.
  const std::wstring question =
      widen(dadadev::disclaimer) + L"\n\nDo you acknowledge the risks and wish to proceed with decryption?";
  if (message_box(question, L"Disclaimer - Read Carefully", MB_YESNO | MB_ICONQUESTION) != IDYES) return;

  // A run starts with an empty pane and no report; its first line is the
  // run's own.
  log_view_->append(L"", true);
  report_text_.clear();
  last_run_guard_ = dadadev::write_guard(*check.plan);
  cancel_.reset();
  show_running(true);
  _worker_thread.emplace([this, plan = std::move(*check.plan)]() mutable { _worker(std::move(plan)); });
}

void DecryptorGUI::on_cancel() {
  if (!run_going_ || cancel_.cancelled()) return;
  // Logged first: the run's own line on where it stopped follows it.
  log_write("Cancelling: the run stops at the next safe point...");
  cancel_run();
  // Pressed once; it comes back as "Start Decryption" when the worker is done.
  EnableWindow(start_button, FALSE);
}

void DecryptorGUI::show_from_worker(const std::wstring& text, const std::wstring& title, UINT type) {
  on_ui_thread([&] { message_box(text, title, type); });
}

void DecryptorGUI::_worker(dadadev::RecoveryPlan plan) {
  const dadadev::LogCallback log_callback = [this](std::string_view message) { log_write(message); };
  // What the run is doing, for the trace of a failure that escapes it.
  std::atomic<dadadev::RunStage> doing{dadadev::RunStage::starting};
  const auto while_doing = [&doing] { return "\n  while " + std::string(dadadev::stage_text(doing.load())) + "\n  "; };
  // Progress is only stored here: the UI thread shows it on its timer, so
  // the walk never waits for the window.
  const dadadev::RecoveryProgressCallback progress = [this, &doing](const dadadev::RecoveryProgress& state) {
    doing.store(state.stage, std::memory_order_relaxed);
    const std::lock_guard lock(progress_mutex_);
    if (!progress_) progress_.emplace();
    progress_->update(state);
  };
  // The report is kept in memory, for "Save Report...".
  std::string report_text;
  plan.on_file = [&report_text](const dadadev::FileRecord& record) {
    report_text += dadadev::report_line(record);
    report_text += '\n';
  };
  // The run is over, its temporary files removed: the button comes back as
  // "Start Decryption", still disabled while the outcome's box is open.
  bool ended = false;
  const auto run_ended = [&](bool walked, const dadadev::WalkSummary& summary) {
    // Once: a failure while reporting the outcome keeps the run's report.
    if (std::exchange(ended, true)) return;
    if (walked) report_text += dadadev::report_summary_line(summary) + '\n';
    on_ui_thread([&] {
      report_text_ = std::move(report_text);
      show_running(false);
      EnableWindow(start_button, FALSE);
    });
  };
  try {
    try {
      const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, log_callback, progress, cancel_.token());
      run_ended(outcome.walked, outcome.summary);
      report(plan, outcome);
    } catch (...) {
      run_ended(false, {});
      const dadadev::Error error = dadadev::current_error();
      const std::string text = error.what();
      if (error.kind() == dadadev::ErrorKind::access_refused) {
        log_write("Permission error: " + text);
        show_from_worker(L"Permission error: " + widen(text) + L"\n\nTry running the decryptor as administrator.",
                         L"Permission Error", MB_OK | MB_ICONERROR);
      } else {
        log_write("Worker error: " + text + while_doing() + error.cause());
        show_from_worker(L"An error occurred: " + widen(text), L"Error", MB_OK | MB_ICONERROR);
      }
    }
  } catch (...) {
    // Reporting the failure failed as well; the button still comes back.
  }
  try {
    on_ui_thread([this] {
      show_running(false);
      EnableWindow(start_button, TRUE);
    });
  } catch (...) {
  }
}

// The outcome's box; the run has logged every line of it already.
void DecryptorGUI::report(const dadadev::RecoveryPlan& plan, const dadadev::RecoveryOutcome& outcome) {
  // A run the user cancelled, or that closing the window stopped: the log
  // says where it stopped, and there is nothing to acknowledge.
  if (outcome.interrupted) return;
  const bool short_of_keystream = outcome.keystream == dadadev::KeystreamStatus::not_proved ||
                                  outcome.keystream == dadadev::KeystreamStatus::not_found ||
                                  (outcome.keystream_obtained() && outcome.summary.partially_decrypted > 0);
  const std::string error_text = outcome.error ? outcome.error->what() : "";
  if (short_of_keystream && !plan.infer)
    log_write("Tip: check \"Also infer the keystream from the encrypted files\" and start again: it may recover more.");
  switch (outcome.keystream) {
    case dadadev::KeystreamStatus::obtained:
      if (outcome.outputs_refused) {
        show_from_worker(L"Could not write the recovered files: " + widen(error_text), L"Error",
                         MB_OK | MB_ICONERROR);
        break;
      }
      show_from_worker(L"Decryption finished. Processed " + std::to_wstring(outcome.summary.processed) +
                           L" files.\n\n" + widen(dadadev::summary_line(outcome.summary)),
                       L"Done", MB_OK | MB_ICONINFORMATION);
      break;
    case dadadev::KeystreamStatus::not_proved:
      show_from_worker(
          L"Could not derive a keystream from the provided cleartext/encrypted pair. See log for details.",
          L"Keystream not found", MB_OK | MB_ICONWARNING);
      break;
    case dadadev::KeystreamStatus::not_found:
      show_from_worker(plan.first_source() == dadadev::KeystreamSource::builtin
                           ? L"Could not derive a keystream from the known cleartexts. See log for details."
                           : L"Could not derive a keystream from the chosen source. See log for details.",
                       L"Keystream not found", MB_OK | MB_ICONWARNING);
      break;
    case dadadev::KeystreamStatus::access_refused:
      show_from_worker(
          L"Permission error: " + widen(error_text) + L"\n\nTry running the decryptor as administrator.",
          L"Permission Error", MB_OK | MB_ICONERROR);
      break;
    case dadadev::KeystreamStatus::search_failed:
      log_write("Worker error: " + error_text + "\n  while searching for encrypted copies of the known cleartexts\n  " +
                (outcome.error ? outcome.error->cause() : std::string()));
      show_from_worker(L"An error occurred: " + widen(error_text), L"Error", MB_OK | MB_ICONERROR);
      break;
  }
}

}  // namespace zavoridurivoz
