// Runs one recovery through zavoridurivoz.exe as a user would, and times it.
//
//   gui_run_driver [--leave-open] [--infer] PROGRAM START CLEARTEXT ENCRYPTED
//
// Starts PROGRAM, chooses the custom pair, fills in the three paths (with
// --infer also checks "Also infer the keystream from the encrypted files"),
// presses "Start Decryption", accepts the disclaimer, waits for the "Done" box,
// dismisses it and closes the window. Prints, in seconds:
//   process=<from starting PROGRAM to its exit> run=<from Start to "Done">
// and the "Done" box's text. Exit status 0 when the run reached "Done".
// With --leave-open the window stays open at the end of the run, and the
// line printed instead gives where it is on the screen:
//   window=<left>,<top>,<width>,<height>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The window's control ids (zavoridurivoz/window_internal.hpp).
constexpr int kCustomRadio = 103;
constexpr int kStartButton = 106;
constexpr int kStartEntry = 108;
constexpr int kCleartextEntry = 109;
constexpr int kEncryptedEntry = 110;
constexpr int kInferCheck = 119;

std::wstring text_of(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A visible top-level window of `process` with this class and title.
HWND find(DWORD process, const wchar_t* class_name, const wchar_t* title) {
  struct Search {
    DWORD process;
    const wchar_t* class_name;
    const wchar_t* title;
    HWND found;
  } search{process, class_name, title, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner != s.process || std::wstring(name) != s.class_name || !IsWindowVisible(window)) return TRUE;
        if (s.title != nullptr && text_of(window) != s.title) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

int fail(const char* what) {
  std::fprintf(stderr, "gui_run_driver: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  bool leave_open = false;
  bool infer = false;
  while (count > 1 && (std::wstring(args[1]) == L"--leave-open" || std::wstring(args[1]) == L"--infer")) {
    (std::wstring(args[1]) == L"--infer" ? infer : leave_open) = true;
    ++args;
    --count;
  }
  if (count != 5) return fail("usage: gui_run_driver [--leave-open] [--infer] PROGRAM START CLEARTEXT ENCRYPTED");
  std::wstring command = L"\"" + std::wstring(args[1]) + L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  const auto launched = Clock::now();
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return fail("cannot start the program");
  const DWORD pid = process.dwProcessId;
  HWND window = nullptr;
  if (!wait_until([&] { return (window = find(pid, L"KrelDecryptorWindow", nullptr)) != nullptr; },
                  std::chrono::seconds(60)))
    return fail("no window");
  const auto window_shown = Clock::now();
  PostMessageW(GetDlgItem(window, kCustomRadio), BM_CLICK, 0, 0);
  if (!wait_until([&] { return IsWindowEnabled(GetDlgItem(window, kEncryptedEntry)) != FALSE; },
                  std::chrono::seconds(30)))
    return fail("the custom pair fields stay disabled");
  SendMessageW(GetDlgItem(window, kStartEntry), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(args[2]));
  SendMessageW(GetDlgItem(window, kCleartextEntry), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(args[3]));
  SendMessageW(GetDlgItem(window, kEncryptedEntry), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(args[4]));
  if (infer) {
    PostMessageW(GetDlgItem(window, kInferCheck), BM_CLICK, 0, 0);
    if (!wait_until([&] { return SendMessageW(GetDlgItem(window, kInferCheck), BM_GETCHECK, 0, 0) == BST_CHECKED; },
                    std::chrono::seconds(30)))
      return fail("the inference box stays unchecked");
  }

  PostMessageW(GetDlgItem(window, kStartButton), BM_CLICK, 0, 0);
  HWND box = nullptr;
  if (!wait_until([&] { return (box = find(pid, L"#32770", L"Disclaimer - Read Carefully")) != nullptr; },
                  std::chrono::seconds(30)))
    return fail("no disclaimer");
  const auto started = Clock::now();
  PostMessageW(box, WM_COMMAND, IDYES, 0);
  if (!wait_until([&] { return (box = find(pid, L"#32770", L"Done")) != nullptr; }, std::chrono::seconds(3600)))
    return fail("no \"Done\" box");
  const auto done = Clock::now();
  const std::wstring message = text_of(GetDlgItem(box, 0xFFFF));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  wait_until([&] { return IsWindowEnabled(GetDlgItem(window, kStartButton)) != FALSE; }, std::chrono::seconds(30));
  const auto closing = Clock::now();
  if (leave_open) {
    RECT rect{};
    GetWindowRect(window, &rect);
    std::printf("window=%ld,%ld,%ld,%ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    std::fflush(stdout);
    return 0;
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  const auto ended = Clock::now();
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf("process=%.3f run=%.3f status=%lu (window shown after %.3f, disclaimer after %.3f, closed in %.3f)\n",
              seconds(ended - launched), seconds(done - started), static_cast<unsigned long>(status),
              seconds(window_shown - launched), seconds(started - window_shown), seconds(ended - closing));
  std::printf("%ls\n", message.c_str());
  return status == 0 ? 0 : 1;
}
