// The program itself, as a user starts it: its resources, and closing its
// window, also in the middle of a run, which stops the run cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_fixture.hpp"
#include "win32.hpp"
#include "window_internal.hpp"

namespace {

using namespace gui_testing;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace ids = zavoridurivoz::detail;

fs::path program_path() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / L"zavoridurivoz.exe";
}

std::wstring version_value(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"<none>";
  return static_cast<const wchar_t*>(value);
}

TEST(Program, CarriesVersionIconAndManifest) {
  const fs::path program = program_path();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << program.string();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
  EXPECT_EQ(version_value(info, L"FileVersion"), L"1.0.4");
  EXPECT_EQ(version_value(info, L"ProductVersion"), L"1.0.4");
  EXPECT_EQ(version_value(info, L"ProductName"), L"Krel ransomware decryptor");
  EXPECT_EQ(version_value(info, L"FileDescription"), L"Krel ransomware decryptor");

  const HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr) << "application icon";
  const HRSRC manifest = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(manifest, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(image, manifest)));
  const std::string text(bytes, SizeofResource(image, manifest));
  for (const char* setting : {"Microsoft.Windows.Common-Controls", "PerMonitorV2", "true/pm", "asInvoker",
                              "name=\"dadadev.zavoridurivoz\" version=\"1.0.4.0\""})
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  FreeLibrary(image);
}

// zavoridurivoz.exe started as a user starts it, driven from outside.
class RunningProgram {
 public:
  explicit RunningProgram(const fs::path& folder) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    std::wstring command = L"\"" + program_path().wstring() + L"\"";
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process_))
      return;
    wait_until([this] { return (window_ = find(L"KrelDecryptorWindow", L"Krel ransomware decryptor 1.0.4")) != nullptr; });
  }
  ~RunningProgram() {
    if (process_.hProcess == nullptr) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  [[nodiscard]] HWND window() const { return window_; }
  [[nodiscard]] HWND control(int id) const { return GetDlgItem(window_, id); }
  [[nodiscard]] HWND log() const { return FindWindowExW(window_, nullptr, L"KrelLogView", nullptr); }

  /// A top-level window of this process.
  [[nodiscard]] HWND find(const wchar_t* class_name, const std::wstring& title) const {
    struct Search {
      DWORD process;
      const wchar_t* class_name;
      const std::wstring* title;
      HWND found;
    } search{process_.dwProcessId, class_name, &title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto& s = *reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(window, &owner);
          wchar_t name[64] = {};
          GetClassNameW(window, name, 64);
          if (owner == s.process && std::wstring(name) == s.class_name && text_of(window) == *s.title &&
              IsWindowVisible(window)) {
            s.found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }
  [[nodiscard]] HWND wait_for_box(const std::wstring& title) const {
    HWND box = nullptr;
    wait_until([&] { return (box = find(L"#32770", title)) != nullptr; });
    return box;
  }

  /// The exit status once the process has ended, within `timeout`.
  [[nodiscard]] std::optional<DWORD> exit_status(DWORD timeout_ms) const {
    if (WaitForSingleObject(process_.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
};

TEST(Program, ClosingTheWindowEndsWithStatusZero) {
  const TempDir dir;
  const RunningProgram program(dir.path());
  ASSERT_NE(program.window(), nullptr);
  PostMessageW(program.window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(program.exit_status(30000), std::optional<DWORD>(0));
}

// Fills in the pair and the start folder, presses "Start Decryption" and
// accepts the disclaimer.
void start_pair_run(const RunningProgram& program, const Infection& infection) {
  PostMessageW(program.control(ids::kCustomRadio), BM_CLICK, 0, 0);
  ASSERT_TRUE(wait_until([&] { return IsWindowEnabled(program.control(ids::kEncryptedEntry)) != FALSE; }));
  SendMessageW(program.control(ids::kStartEntry), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(infection.start.c_str()));
  SendMessageW(program.control(ids::kCleartextEntry), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(infection.cleartext.c_str()));
  SendMessageW(program.control(ids::kEncryptedEntry), WM_SETTEXT, 0,
               reinterpret_cast<LPARAM>(infection.encrypted.c_str()));
  PostMessageW(program.control(ids::kStartButton), BM_CLICK, 0, 0);
  const HWND disclaimer = program.wait_for_box(L"Disclaimer - Read Carefully");
  ASSERT_NE(disclaimer, nullptr);
  PostMessageW(disclaimer, WM_COMMAND, IDYES, 0);
}

TEST(Program, ClosingTheWindowBetweenFilesStopsTheRunWithStatusZero) {
  const TempDir dir;
  Infection infection(dir.path());
  // Enough files that the run is still going when the window closes.
  for (int i = 0; i < 3000; ++i)
    infection.add(L"many/file " + std::to_wstring(i) + L".txt.Krel", L"many/file " + std::to_wstring(i) + L".txt",
                  krelgen::text_bytes(static_cast<std::uint64_t>(100 + i), 1500));
  const RunningProgram program(dir.path());
  ASSERT_NE(program.window(), nullptr);
  start_pair_run(program, infection);
  if (HasFatalFailure()) return;

  // The walk is under way.
  ASSERT_TRUE(wait_until([&] { return text_of(program.log()).find(L"Found encrypted file: ") != std::wstring::npos; }));
  const std::wstring log = text_of(program.log());
  ASSERT_EQ(log.find(L"Finished. Processed"), std::wstring::npos) << "the run ended before the window closed";
  const auto closed = std::chrono::steady_clock::now();
  PostMessageW(program.window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(program.exit_status(10000), std::optional<DWORD>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "the run did not stop at its next file";
  // Not every file was reached: the run really was cut short; what it did
  // write is complete.
  std::size_t outputs = 0;
  EXPECT_TRUE(only_complete_outputs(infection, outputs));
  EXPECT_LT(outputs, infection.files.size());
}

// Closed in the middle of a large file: the file in hand is given up at the
// next buffer and its temporary file removed before the process ends.
TEST(Program, ClosingTheWindowInsideAFileLeavesNoPartialFile) {
  const TempDir dir;
  const Infection infection = large_infection(dir.path(), 4, 32u << 20);
  const RunningProgram program(dir.path());
  ASSERT_NE(program.window(), nullptr);
  start_pair_run(program, infection);
  if (HasFatalFailure()) return;

  // The first large file is being written.
  ASSERT_TRUE(wait_until([&] { return !temporary_files(infection.start).empty(); }))
      << "no temporary file appeared";
  const auto closed = std::chrono::steady_clock::now();
  const HWND window = program.window();
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(wait_until([&] { return IsWindow(window) == FALSE; }, 2s)) << "the window stayed";
  EXPECT_EQ(program.exit_status(10000), std::optional<DWORD>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "the run did not stop at its next buffer";

  for (const fs::path& left : temporary_files(dir.path())) ADD_FAILURE() << "left behind: " << left.string();
  std::size_t outputs = 0;
  EXPECT_TRUE(only_complete_outputs(infection, outputs));
  EXPECT_LT(outputs, infection.files.size()) << "the run was not cut short";
}

}  // namespace
