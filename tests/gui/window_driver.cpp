#include "window_driver.hpp"

#include "win32.hpp"
#include "window_internal.hpp"

namespace gui_testing {

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

WindowDriver::WindowDriver(zavoridurivoz::AdminProbe probe) {
  zavoridurivoz::set_admin_probe(probe);
  ui_ = std::thread([this] { run_ui_thread(); });
  std::unique_lock lock(mutex_);
  started_.wait(lock, [this] { return ready_; });
}

void WindowDriver::run_ui_thread() {
  const zavoridurivoz::ComApartment com;
  {
    const std::lock_guard lock(mutex_);
    gui_ = std::make_unique<zavoridurivoz::DecryptorGUI>();
    ui_thread_id_ = GetCurrentThreadId();
    ready_ = true;
  }
  started_.notify_all();
  // The program's own event loop (app.cpp).
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsWindow(gui_->hwnd()) && IsDialogMessageW(gui_->hwnd(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

WindowDriver::~WindowDriver() {
  // A test that failed half-way may leave boxes open and a worker waiting
  // on them: dismiss them until the worker is done.
  for (int round = 0; round < 1000 && (worker_running() || !open_dialogs().empty()); ++round) {
    for (HWND dialog : open_dialogs()) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    for (HWND dialog : open_dialogs()) PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    std::this_thread::sleep_for(20ms);
  }
  // End the UI thread's event loop; the thread's windows go with it. (Under
  // wine without a window manager, destroying a shown window waits seconds
  // for a reply that never comes; closing is the process tests' business.)
  PostThreadMessageW(ui_thread_id_, WM_QUIT, 0, 0);
  ui_.join();
  zavoridurivoz::set_admin_probe(nullptr);
  // The worker's thread clears its flag as its last step.
  wait_until([] { return !zavoridurivoz::any_worker_running(); }, 10s);
}

void WindowDriver::on_ui(const std::function<void()>& action) const {
  SendMessageW(window(), zavoridurivoz::detail::kRunOnUiThread, 0, reinterpret_cast<LPARAM>(&action));
}

void WindowDriver::type(HWND entry, const std::wstring& text) const {
  SendMessageW(entry, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void WindowDriver::click(HWND button) const { PostMessageW(button, BM_CLICK, 0, 0); }

HWND WindowDriver::control(const std::wstring& caption) const {
  return FindWindowExW(window(), nullptr, L"Button", caption.c_str());
}

std::vector<HWND> WindowDriver::open_dialogs() const {
  std::vector<HWND> found;
  EnumThreadWindows(
      ui_thread_id_,
      [](HWND window, LPARAM found_list) -> BOOL {
        wchar_t class_name[16] = {};
        GetClassNameW(window, class_name, 16);
        if (std::wstring(class_name) == L"#32770" && IsWindowVisible(window))
          reinterpret_cast<std::vector<HWND>*>(found_list)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND WindowDriver::wait_for_box(const std::wstring& title, std::chrono::milliseconds timeout) const {
  HWND box = nullptr;
  wait_until(
      [&] {
        for (HWND dialog : open_dialogs())
          if (text_of(dialog) == title) box = dialog;
        return box != nullptr;
      },
      timeout);
  return box;
}

void WindowDriver::answer(HWND box, int button) const {
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  wait_until([box] { return !IsWindow(box); });
}

std::wstring WindowDriver::log_text() const { return text_of(gui_->log); }

std::vector<std::wstring> WindowDriver::log_lines() const { return split_lines(log_text()); }

bool WindowDriver::worker_running() const {
  bool running = false;
  on_ui([&] { running = gui_->_worker_thread.has_value() && gui_->_worker_thread->running(); });
  return running;
}

bool WindowDriver::wait_for_worker() const {
  return wait_until([this] { return !worker_running(); });
}

std::wstring box_text(HWND box) {
  // The text of a message box is its static control 0xFFFF.
  return text_of(GetDlgItem(box, 0xFFFF));
}

std::wstring text_of(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const LRESULT copied =
      SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(copied));
  return text;
}

std::vector<std::wstring> split_lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace gui_testing
