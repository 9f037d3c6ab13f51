// The run: checks of the inputs, the disclaimer, and the background worker
// that drives the library. The worker's boxes and the button's state are
// carried out on the UI thread while the worker waits (on_ui_thread); its
// log lines go straight into the log pane's text, which takes appends from
// any thread in order (log_view.hpp), so that a run of many files does not
// wait on the UI thread once per line.

#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "dadadev/catalogue.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/walk.hpp"
#include "decryptor_gui.hpp"
#include "window_internal.hpp"

namespace zavoridurivoz {

namespace fs = std::filesystem;

namespace {

std::atomic<int> live_workers{0};

bool names_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool names_regular_file(const std::string& text) {
  std::error_code ignored;
  return fs::is_regular_file(dadadev::path_from_utf8(text), ignored);
}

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

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) : running_(std::make_shared<std::atomic<bool>>(true)) {
  ++live_workers;
  // Detached: the thread never holds the process open; it clears its flag
  // as its very last step.
  std::thread([running = running_, body = std::move(body)] {
    body();
    --live_workers;
    running->store(false);
  }).detach();
}

bool any_worker_running() noexcept { return live_workers.load() > 0; }

void DecryptorGUI::on_ui_thread(const std::function<void()>& operation) {
  if (GetCurrentThreadId() == ui_thread_) {
    operation();
    return;
  }
  // Carried out by the UI thread's event loop, in order; returns when done.
  // Once the window is gone there is nothing left to show: the call fails
  // at once and the operation is dropped.
  SendMessageW(hwnd_, detail::kRunOnUiThread, 0, reinterpret_cast<LPARAM>(&operation));
}

int DecryptorGUI::message_box(const std::wstring& text, const std::wstring& title, UINT type) {
  // Every line logged before the box is on screen before it opens.
  log_view_->flush();
  return MessageBoxW(hwnd_, text.c_str(), title.c_str(), type);
}

void DecryptorGUI::on_start() {
  if (_worker_thread && _worker_thread->running()) {
    message_box(L"Decryption is already running", L"Busy", MB_OK | MB_ICONINFORMATION);
    return;
  }
  const std::string start_text(dadadev::trim(narrow(start_path_var.get())));
  if (start_text.empty()) {
    message_box(L"Please provide a start path", L"Missing start path", MB_OK | MB_ICONERROR);
    return;
  }
  fs::path start_path = dadadev::start_path_from_text(start_text);
  if (!names_directory(start_path)) {
    message_box(L"Start path must be an existing directory", L"Invalid path", MB_OK | MB_ICONERROR);
    return;
  }
  const bool use_custom_pair = keystream_source_var.get() == L"custom";
  std::string cleartext_path(dadadev::trim(narrow(cleartext_path_var.get())));
  std::string encrypted_path(dadadev::trim(narrow(encrypted_path_var.get())));
  if (use_custom_pair) {
    if (cleartext_path.empty() || encrypted_path.empty()) {
      message_box(L"Please provide both a cleartext file and its matching encrypted file.", L"Missing files",
                  MB_OK | MB_ICONERROR);
      return;
    }
    if (!names_regular_file(cleartext_path)) {
      message_box(L"File not found:\n" + widen(cleartext_path), L"Invalid cleartext file", MB_OK | MB_ICONERROR);
      return;
    }
    if (!names_regular_file(encrypted_path)) {
      message_box(L"File not found:\n" + widen(encrypted_path), L"Invalid encrypted file", MB_OK | MB_ICONERROR);
      return;
    }
  }
  // This window exists only in the Windows build (the program entry refuses
  // other hosts), so the question for a non-Windows host never arises here.
  const std::wstring question =
      widen(dadadev::disclaimer) + L"\n\nDo you acknowledge the risks and wish to proceed with decryption?";
  if (message_box(question, L"Disclaimer - Read Carefully", MB_YESNO | MB_ICONQUESTION) != IDYES) return;

  EnableWindow(start_button, FALSE);
  log_write("Starting decryption at: " + start_text, true);
  _worker_thread.emplace([this, start_path = std::move(start_path), use_custom_pair,
                          cleartext_path = std::move(cleartext_path), encrypted_path = std::move(encrypted_path)] {
    _worker(start_path, use_custom_pair, cleartext_path, encrypted_path);
  });
}

void DecryptorGUI::_worker(const fs::path& start_path, bool use_custom_pair, const std::string& cleartext_path,
                           const std::string& encrypted_path) {
  const dadadev::LogCallback log_callback = [this](std::string_view message) { log_write(message); };
  const auto show = [this](const std::wstring& text, const std::wstring& title, UINT type) {
    on_ui_thread([&] { message_box(text, title, type); });
  };
  const char* doing = "starting the run";
  try {
    try {
      dadadev::KeystreamResult result;
      if (use_custom_pair) {
        log_write("Trying to derive keystream from custom pair:\n  cleartext: " + cleartext_path +
                  "\n  encrypted: " + encrypted_path);
        doing = "deriving the keystream from the custom pair";
        result = dadadev::derive_keystream_from_files(dadadev::path_from_utf8(cleartext_path),
                                                      dadadev::path_from_utf8(encrypted_path), log_callback);
      } else {
        log_write("Trying to derive keystream from known cleartexts...");
        doing = "searching for encrypted copies of the known cleartexts";
        result = dadadev::get_keystream_and_suffix(dadadev::KNOW_CLEARTEXTS, log_callback);
        // A build without some of the stock files says that it could not
        // look for them, rather than reporting them as not found.
        if (const std::string note = dadadev::missing_content_note(dadadev::KNOW_CLEARTEXTS); !note.empty())
          log_write(note);
      }
      doing = "reporting the keystream";
      if (result.suffix && !result.suffix->empty()) log_write("Krel encrypted file with suffix: " + *result.suffix);

      if (!result.keystream || result.keystream->empty()) {
        if (use_custom_pair) {
          log_write("No keystream generated from the provided cleartext/encrypted pair. Aborting.");
          show(L"Could not derive a keystream from the provided cleartext/encrypted pair. See log for details.",
               L"Keystream not found", MB_OK | MB_ICONWARNING);
        } else {
          for (const std::string& line : dadadev::not_found_report(dadadev::KNOW_CLEARTEXTS)) log_write(line);
          log_write("No keystream generated. Aborting.");
          show(L"Could not derive a keystream from the known cleartexts. See log for details.",
               L"Keystream not found", MB_OK | MB_ICONWARNING);
        }
      } else {
        log_write("Keystream found (len=" + std::to_string(result.keystream->size()) + "). Walking path...");
        doing = "walking the start path";
        const std::size_t count = dadadev::walk_and_decrypt(start_path, *result.keystream, log_callback,
                                                            result.suffix.value_or(std::string(dadadev::DEFAULT_SUFFIX)));
        doing = "reporting the result";
        log_write("Finished. Processed " + std::to_string(count) + " files.");
        show(L"Decryption finished. Processed " + std::to_wstring(count) + L" files.", L"Done",
             MB_OK | MB_ICONINFORMATION);
      }
    } catch (const std::system_error& error) {
      const std::string text = error.what();
      if (error.code() == std::errc::permission_denied) {
        log_write("Permission error: " + text);
        show(L"Permission error: " + widen(text) + L"\n\nTry running the decryptor as administrator.",
             L"Permission Error", MB_OK | MB_ICONERROR);
      } else {
        log_write("Worker error: " + text + "\n  while " + doing + "\n  " + describe(error));
        show(L"An error occurred: " + widen(text), L"Error", MB_OK | MB_ICONERROR);
      }
    } catch (const std::exception& error) {
      const std::string text = error.what();
      log_write("Worker error: " + text + "\n  while " + doing + "\n  " + describe(error));
      show(L"An error occurred: " + widen(text), L"Error", MB_OK | MB_ICONERROR);
    } catch (...) {
      log_write(std::string("Worker error: unknown failure\n  while ") + doing + "\n  exception of unknown type");
      show(L"An error occurred: unknown failure", L"Error", MB_OK | MB_ICONERROR);
    }
  } catch (...) {
    // Reporting the failure failed as well; the button still comes back.
  }
  try {
    on_ui_thread([this] { EnableWindow(start_button, TRUE); });
  } catch (...) {
  }
}

}  // namespace zavoridurivoz
