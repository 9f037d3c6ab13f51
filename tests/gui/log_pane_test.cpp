// The log pane: appending from any thread, clearing, wrapping, showing the
// end, its speed as it grows, and saving it to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "log_pane.hpp"
#include "run_fixture.hpp"
#include "win32.hpp"

namespace {

using namespace gui_testing;
using testing_support::TempDir;
using zavoridurivoz::narrow;
namespace fs = std::filesystem;

struct Rows {
  std::size_t count = 0, first_visible = 0, visible = 0;
};

Rows rows_of(const WindowDriver& driver) {
  Rows rows;
  driver.on_ui([&] {
    const auto& view = driver.gui().log_view();
    rows = {view.row_count(), view.first_visible_row(), view.visible_rows()};
  });
  return rows;
}

bool end_shown(const WindowDriver& driver) {
  const Rows rows = rows_of(driver);
  return rows.count > rows.visible && rows.first_visible + rows.visible == rows.count;
}

TEST(LogPane, ClearLeavesOnlyTheNewMessage) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  for (int i = 0; i < 50; ++i) gui.log_write("line " + std::to_string(i));
  gui.log_write("a message\nof two lines");
  EXPECT_EQ(split_lines(driver.log_text()).size(), 53u);
  gui.log_write("Starting decryption at: C:\\", true);
  EXPECT_EQ(driver.log_text(), L"Starting decryption at: C:\\\r\n");
}

TEST(LogPane, MessagesFromAnotherThreadArriveInOrderBeforeTheCallReturns) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      gui.log_write("message " + std::to_string(i) + "\n  detail " + std::to_string(i));
      // In the pane before the worker goes on.
      const auto lines = driver.log_lines();
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * i + 3));
      ASSERT_EQ(lines[lines.size() - 3], L"message " + std::to_wstring(i));
      ASSERT_EQ(lines[lines.size() - 2], L"  detail " + std::to_wstring(i));
    }
  });
  worker.join();
}

TEST(LogPane, ShowsTheEndAfterEveryWriteEvenWhenScrolledUp) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  for (int i = 0; i < 300; ++i) gui.log_write("line " + std::to_string(i));
  ASSERT_TRUE(wait_until([&] { return end_shown(driver); }));

  // The user scrolls up: with the scroll bar, then with the wheel.
  SendMessageW(gui.log, WM_VSCROLL, SB_TOP, 0);
  EXPECT_EQ(rows_of(driver).first_visible, 0u);
  gui.log_write("one more");
  EXPECT_TRUE(wait_until([&] { return end_shown(driver); }));
  const std::size_t bottom = rows_of(driver).first_visible;
  SendMessageW(gui.log, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA * 2), 0);
  EXPECT_LT(rows_of(driver).first_visible, bottom);
  gui.log_write("and another");
  EXPECT_TRUE(wait_until([&] { return end_shown(driver); }));
  EXPECT_EQ(driver.log_lines().end()[-2], L"and another");
}

TEST(LogPane, WrapsLongLinesAtWordBoundaries) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  std::string message;
  for (int i = 0; i < 60; ++i) message += "word" + std::to_string(i) + " ";
  message += "end";
  gui.log_write(message);
  gui.log_write("short");
  ASSERT_TRUE(wait_until([&] { return rows_of(driver).count >= 3; }));
  driver.on_ui([&] {
    const auto& view = gui.log_view();
    const HDC dc = GetDC(gui.log);
    SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(gui.log, WM_GETFONT, 0, 0)));
    std::wstring joined;
    ASSERT_GE(view.row_count(), 3u) << "the long message takes several rows";
    for (std::size_t i = 0; i + 1 < view.row_count(); ++i) {
      const std::wstring row(view.row(i));
      SIZE size{};
      GetTextExtentPoint32W(dc, row.c_str(), static_cast<int>(row.size()), &size);
      // A row ends after a blank; the blank itself may stand past the edge.
      if (i + 2 < view.row_count()) {
        ASSERT_EQ(row.back(), L' ') << narrow(row);
        GetTextExtentPoint32W(dc, row.c_str(), static_cast<int>(row.size()) - 1, &size);
      }
      EXPECT_LE(size.cx, view.wrap_width()) << narrow(row);
      joined += row;
    }
    ReleaseDC(gui.log, dc);
    EXPECT_EQ(joined, zavoridurivoz::widen(message));
    EXPECT_EQ(view.row(view.row_count() - 1), L"short");
  });
}

// Reads the clipboard's Unicode text; nullopt when there is none.
std::optional<std::wstring> clipboard_text() {
  std::optional<std::wstring> text;
  if (!OpenClipboard(nullptr)) return text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = chars;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(LogPane, CopyPutsTheWholeLogOnTheClipboard) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("Starting decryption at: C:\\Données\\履歴", true);
  gui.log_write("Found encrypted file: a.txt.Krel\n  Checking if encrypted: True");
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  CloseClipboard();
  SendMessageW(gui.log, WM_COPY, 0, 0);
  EXPECT_EQ(clipboard_text(), std::optional<std::wstring>(
                                  L"Starting decryption at: C:\\Données\\履歴\r\n"
                                  L"Found encrypted file: a.txt.Krel\r\n  Checking if encrypted: True\r\n"));
  EXPECT_EQ(driver.log_text(), clipboard_text().value_or(L"")) << "copying leaves the log as it was";
}

TEST(LogPane, StaysFastAsItGrows) {
  // 40,000 lines, about what a run over 13,000 files logs.
  const WindowDriver driver;
  auto& gui = driver.gui();
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    for (int i = 0; i < 40000; ++i)
      gui.log_write("Found encrypted file: C:\\Users\\someone\\Documents\\folder " + std::to_string(i / 100) +
                    "\\report " + std::to_string(i) + ".docx.Krel");
  });
  worker.join();
  ASSERT_TRUE(wait_until([&] { return rows_of(driver).count == 40000; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Appends that grew with the text took minutes here; these take well under a second.
  EXPECT_LT(seconds, 15.0);
  RecordProperty("seconds", std::to_string(seconds));
  const auto lines = driver.log_lines();
  ASSERT_EQ(lines.size(), 40001u);
  EXPECT_EQ(lines[39999], L"Found encrypted file: C:\\Users\\someone\\Documents\\folder 399\\report 39999.docx.Krel");
  EXPECT_TRUE(end_shown(driver));
}

TEST(SaveLog, BlankLogHasNothingToSave) {
  const WindowDriver driver;
  driver.gui().log_write("   \n\t");
  driver.click(driver.control(L"Save Log..."));
  const HWND box = driver.wait_for_box(L"Nothing to save");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box), L"The log is currently empty.");
  driver.answer(box, IDOK);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(driver.open_dialogs().empty()) << "no save dialog";
}

TEST(SaveLog, DialogOffersTheTypesAndNameAndAddsTheExtension) {
  const TempDir dir;
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("first");
  gui.log_write("second\n  indented");
  driver.click(driver.control(L"Save Log..."));
  const HWND dialog = driver.wait_for_box(L"Save log to file");
  ASSERT_NE(dialog, nullptr);
  constexpr int kFileNameField = 1152, kFileTypes = 1136;
  EXPECT_EQ(text_of(GetDlgItem(dialog, kFileNameField)), L"zavoridurivoz.log");
  const HWND types = GetDlgItem(dialog, kFileTypes);
  std::vector<std::wstring> offered;
  for (LRESULT i = 0, n = SendMessageW(types, CB_GETCOUNT, 0, 0); i < n; ++i) {
    std::wstring item(static_cast<std::size_t>(SendMessageW(types, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    item.resize(static_cast<std::size_t>(SendMessageW(types, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
    offered.push_back(item);
  }
  EXPECT_EQ(offered, (std::vector<std::wstring>{L"Log files", L"Text files", L"All files"}));
  EXPECT_EQ(SendMessageW(types, CB_GETCURSEL, 0, 0), 0);
  driver.answer(dialog, IDCANCEL);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(driver.open_dialogs().empty()) << "cancelling shows nothing";

  // A name typed without an extension gets ".log".
  EXPECT_EQ(save_log_through_dialog(driver, dir / L"run"), L"Log saved to:\n" + (dir / L"run.log").wstring());
  const dadadev::Bytes bytes = krelgen::read_file(dir / L"run.log");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "first\r\nsecond\r\n  indented\r\n");

  // Saving again over it replaces the content.
  gui.log_write("third");
  EXPECT_EQ(save_log_through_dialog(driver, dir / L"run.log"), L"Log saved to:\n" + (dir / L"run.log").wstring());
  const dadadev::Bytes replaced = krelgen::read_file(dir / L"run.log");
  EXPECT_EQ(std::string(replaced.begin(), replaced.end()), "first\r\nsecond\r\n  indented\r\nthird\r\n");
}

TEST(SaveLog, FailureShowsTheSystemsDescriptionAndKeepsTheLog) {
  const TempDir dir;
  const fs::path target = dir.write("locked.log", testing_support::bytes_of("kept"));
  const WindowDriver driver;
  driver.gui().log_write("the log");
  {
    // Another program holds the file open without sharing it.
    const zavoridurivoz::FileHandle lock(
        CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(lock.valid());
    // The new file cannot take the name of one held open without sharing.
    EXPECT_EQ(save_log_through_dialog(driver, target, L"Save failed").rfind(L"Could not save log: ", 0), 0u);
  }
  EXPECT_EQ(driver.log_text(), L"the log\r\n");
  EXPECT_EQ(krelgen::read_file(target), testing_support::bytes_of("kept"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file";
}

TEST(SaveLog, WritingOntoAFolderIsRefused) {
  const TempDir dir;
  EXPECT_EQ(zavoridurivoz::write_log_file(dir.path().wstring(), L"text\r\n"),
            L"cannot write " + dir.path().wstring() + L": it is a folder, not a file");
  const std::optional<std::wstring> missing =
      zavoridurivoz::write_log_file((dir / L"no such folder" / L"x.log").wstring(), L"text\r\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find(L"does not exist"), std::wstring::npos);
}

// The last run's files and encrypted names are never saved over.
TEST(SaveLog, NeverOverTheRunsInputsOrAnEncryptedName) {
  const TempDir dir;
  const fs::path pair = dir.write("letter.doc", testing_support::bytes_of("the cleartext"));
  const fs::path encrypted = dir.write("letter.doc.Krel", testing_support::bytes_of("encrypted"));
  dadadev::WriteGuard guard;
  guard.inputs.push_back(dir / "." / "letter.doc");
  const std::optional<std::wstring> input = zavoridurivoz::write_log_file(pair.wstring(), L"log\r\n", guard);
  ASSERT_TRUE(input.has_value());
  EXPECT_NE(input->find(L"a file this run reads"), std::wstring::npos) << *input;
  const std::optional<std::wstring> named = zavoridurivoz::write_log_file(encrypted.wstring(), L"log\r\n");
  ASSERT_TRUE(named.has_value());
  EXPECT_NE(named->find(L"encrypted file"), std::wstring::npos) << *named;
  EXPECT_EQ(krelgen::read_file(pair), testing_support::bytes_of("the cleartext"));
  EXPECT_EQ(krelgen::read_file(encrypted), testing_support::bytes_of("encrypted"));
}

TEST(SaveLog, BlankMeansOnlyWhiteSpace) {
  EXPECT_TRUE(zavoridurivoz::is_blank(L""));
  EXPECT_TRUE(zavoridurivoz::is_blank(L" \r\n\t \r\n"));
  EXPECT_FALSE(zavoridurivoz::is_blank(L" \r\n.\r\n"));
}

}  // namespace
