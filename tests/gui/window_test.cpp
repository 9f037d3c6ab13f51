// The window as it opens: title, header, inputs, layout and fonts, the
// custom-pair widgets following the source, the admin notice, and the three
// browse dialogs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dadadev/metadata.hpp"
#include "dialogs.hpp"
#include "test_helpers.hpp"
#include "win32.hpp"
#include "window_driver.hpp"

namespace {

using namespace gui_testing;
using testing_support::TempDir;
using zavoridurivoz::widen;

RECT rect_in_client(HWND parent, HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

TEST(Window, OpensWithTitleHeaderAndDefaults) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  EXPECT_EQ(text_of(driver.window()), L"Krel ransomware decryptor 1.0.4");

  const std::wstring header = text_of(gui.header_text);
  EXPECT_EQ(header, L"Krel ransomware decryptor\r\nMade by: the dadadev recovery project\r\n\r\nDisclaimer:\r\n" +
                        zavoridurivoz::with_crlf(widen(dadadev::disclaimer.substr(1))));
  EXPECT_EQ(split_lines(header).size(), 12u) << "title, maker, blank, Disclaimer:, seven lines, and after the final break nothing";
  EXPECT_TRUE(GetWindowLongW(gui.header_text, GWL_STYLE) & ES_READONLY);

  EXPECT_EQ(text_of(gui.start_entry), L"C:\\");
  EXPECT_EQ(SendMessageW(driver.control(L"Use built-in known plaintexts (Windows)"), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(driver.control(L"Use a custom cleartext/encrypted file pair"), BM_GETCHECK, 0, 0),
            BST_UNCHECKED);
  for (HWND widget : {gui.cleartext_entry, gui.cleartext_browse_button, gui.encrypted_entry,
                      gui.encrypted_browse_button})
    EXPECT_FALSE(IsWindowEnabled(widget));
  EXPECT_EQ(text_of(gui.cleartext_entry), L"");
  EXPECT_EQ(text_of(gui.encrypted_entry), L"");
  EXPECT_TRUE(IsWindowEnabled(gui.start_button));
  EXPECT_EQ(text_of(gui.start_button), L"Start Decryption");
  EXPECT_EQ(driver.log_text(), L"");
  EXPECT_FALSE(driver.worker_running());
  bool worker_absent = false;
  driver.on_ui([&] { worker_absent = !gui._worker_thread.has_value(); });
  EXPECT_TRUE(worker_absent);
  for (const wchar_t* caption : {L"Info", L"Log", L"Save Log...", L"Browse..."})
    EXPECT_NE(driver.control(caption), nullptr) << caption;
}

TEST(Window, TypedTextIsTheValue) {
  const WindowDriver driver;
  driver.type(driver.gui().start_entry, L"  D:\\some where  ");
  std::wstring value;
  driver.on_ui([&] { value = driver.gui().start_path_var.get(); });
  EXPECT_EQ(value, L"  D:\\some where  ") << "kept exactly as typed, blanks included";
}

TEST(Window, CustomPairWidgetsFollowTheSourceAndKeepTheirText) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  const HWND custom = driver.control(L"Use a custom cleartext/encrypted file pair");
  const HWND builtin = driver.control(L"Use built-in known plaintexts (Windows)");
  const auto source = [&] {
    std::wstring value;
    driver.on_ui([&] { value = gui.keystream_source_var.get(); });
    return value;
  };
  const HWND widgets[] = {gui.cleartext_entry, gui.cleartext_browse_button, gui.encrypted_entry,
                          gui.encrypted_browse_button};

  driver.click(custom);
  ASSERT_TRUE(wait_until([&] { return source() == L"custom"; }));
  for (HWND widget : widgets) EXPECT_TRUE(IsWindowEnabled(widget));
  EXPECT_EQ(SendMessageW(builtin, BM_GETCHECK, 0, 0), BST_UNCHECKED);
  driver.type(gui.cleartext_entry, L"C:\\known.txt");
  driver.type(gui.encrypted_entry, L"C:\\known.txt.Krel");

  driver.click(builtin);
  ASSERT_TRUE(wait_until([&] { return source() == L"builtin"; }));
  for (HWND widget : widgets) EXPECT_FALSE(IsWindowEnabled(widget));
  EXPECT_EQ(text_of(gui.cleartext_entry), L"C:\\known.txt");
  EXPECT_EQ(text_of(gui.encrypted_entry), L"C:\\known.txt.Krel");

  driver.click(custom);
  ASSERT_TRUE(wait_until([&] { return source() == L"custom"; }));
  for (HWND widget : widgets) EXPECT_TRUE(IsWindowEnabled(widget));
}

TEST(Window, LayoutKeepsMarginsAndTheLogGrowsWithTheWindow) {
  const WindowDriver driver;
  const HWND window = driver.window();
  const HWND info = driver.control(L"Info");
  const HWND log_frame = driver.control(L"Log");
  const UINT dpi = GetDpiForWindow(window);
  const auto px = [dpi](int pixels) { return MulDiv(pixels, static_cast<int>(dpi), 96); };

  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, px(900));
  EXPECT_EQ(client.bottom, px(600));

  const RECT info_before = rect_in_client(window, info);
  const RECT log_before = rect_in_client(window, log_frame);
  const RECT pane_before = rect_in_client(window, driver.gui().log);
  const RECT start_before = rect_in_client(window, driver.gui().start_button);
  EXPECT_EQ(info_before.left, px(8));
  EXPECT_EQ(info_before.top, px(8));
  EXPECT_EQ(info_before.right, client.right - px(8));
  EXPECT_EQ(log_before.left, px(8));
  EXPECT_EQ(log_before.right, client.right - px(8));
  EXPECT_EQ(log_before.bottom, client.bottom - px(8));
  EXPECT_EQ(pane_before.left, log_before.left + px(6));
  EXPECT_EQ(pane_before.bottom, log_before.bottom - px(6));
  EXPECT_GT(log_before.top, start_before.bottom);

  RECT frame{};
  GetWindowRect(window, &frame);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + 200, frame.bottom - frame.top + 100,
               SWP_NOMOVE | SWP_NOZORDER);
  const RECT info_after = rect_in_client(window, info);
  const RECT log_after = rect_in_client(window, log_frame);
  const RECT pane_after = rect_in_client(window, driver.gui().log);
  const RECT start_after = rect_in_client(window, driver.gui().start_button);
  EXPECT_EQ(info_after.bottom - info_after.top, info_before.bottom - info_before.top) << "natural height";
  EXPECT_EQ(info_after.right - info_after.left, info_before.right - info_before.left + 200) << "full width";
  EXPECT_EQ(start_after.top, start_before.top);
  EXPECT_EQ(start_after.left, start_before.left) << "the grid stays at the left";
  EXPECT_EQ(log_after.bottom - log_after.top, log_before.bottom - log_before.top + 100);
  EXPECT_EQ(pane_after.right - pane_after.left, pane_before.right - pane_before.left + 200);
  EXPECT_EQ(pane_after.bottom - pane_after.top, pane_before.bottom - pane_before.top + 100);
}

TEST(Window, EveryControlUsesTheSystemMessageFont) {
  const WindowDriver driver;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0,
                                         GetDpiForWindow(driver.window())));
  int controls = 0;
  for (HWND child = GetWindow(driver.window(), GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    // The progress bar shows no text.
    if (child == driver.gui().progress_bar) continue;
    const auto font = reinterpret_cast<HFONT>(SendMessageW(child, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr) << zavoridurivoz::narrow(text_of(child));
    LOGFONTW used{};
    GetObjectW(font, sizeof(used), &used);
    EXPECT_STREQ(used.lfFaceName, metrics.lfMessageFont.lfFaceName);
    EXPECT_EQ(used.lfHeight, metrics.lfMessageFont.lfHeight);
    ++controls;
  }
  EXPECT_EQ(controls, 32) << "two frames, five labels and the progress line, seven entries and texts, the log, nine "
                             "buttons, six radio buttons, one check box";
}

// The admin notice: shown once when the process is definitely not elevated.
struct NoticeCase {
  const char* name;
  zavoridurivoz::AdminProbe probe;
  bool shown;
};

void PrintTo(const NoticeCase& c, std::ostream* out) { *out << c.name; }

class AdminNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(AdminNotice, ShowsOnlyWhenNotElevated) {
  const WindowDriver driver(GetParam().probe);
  const HWND box = driver.wait_for_box(L"Recommended: Run as Administrator", GetParam().shown ? kPatience : 2s);
  if (!GetParam().shown) {
    EXPECT_EQ(box, nullptr);
    EXPECT_TRUE(driver.open_dialogs().empty());
    return;
  }
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box),
            L"Krel may have encrypted files under other Windows user profiles, which this tool can only read, "
            L"decrypt, or remove with administrator rights.\n\n"
            L"For best results, close this program and re-run it as Administrator (right-click zavoridurivoz.exe "
            L"and choose \"Run as administrator\").");
  driver.answer(box, IDOK);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(driver.open_dialogs().empty()) << "shown once";
}

INSTANTIATE_TEST_SUITE_P(Probe, AdminNotice,
                         ::testing::Values(NoticeCase{"NotElevated", WindowDriver::not_elevated, true},
                                           NoticeCase{"Elevated", WindowDriver::elevated, false},
                                           NoticeCase{"CannotTell", WindowDriver::cannot_tell, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdminProbe, AnswersUnderThisSystem) {
  // Wine runs every program elevated; Windows answers either way. The probe
  // must reach the shell and give an answer, not "cannot tell".
  EXPECT_TRUE(zavoridurivoz::_is_admin().has_value());
}

// The folder part of a path text, worked out from the text alone.
struct FolderCase {
  const wchar_t* text;
  const wchar_t* folder;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << zavoridurivoz::narrow(c.text); }

class FolderPart : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderPart, FromTheTextAlone) { EXPECT_EQ(zavoridurivoz::folder_part(GetParam().text), GetParam().folder); }

INSTANTIATE_TEST_SUITE_P(Texts, FolderPart,
                         ::testing::Values(FolderCase{L"C:\\cases\\missing\\known.txt", L"C:\\cases\\missing"},
                                           FolderCase{L"known.txt", L"."},
                                           FolderCase{L"C:\\known.txt", L"C:\\"},
                                           FolderCase{L"sub\\known.txt", L"sub"},
                                           FolderCase{L"D:/cases/known.txt", L"D:/cases"},
                                           FolderCase{L"\\\\server\\share\\known.txt", L"\\\\server\\share"}));

// The common dialogs, driven through their file name field and Open button.
constexpr int kFileNameField = 1152;

std::wstring choose_in_dialog(const WindowDriver& driver, const std::wstring& title, const std::wstring& name) {
  const HWND dialog = driver.wait_for_box(title);
  if (dialog == nullptr) return L"<no dialog titled " + title + L">";
  driver.type(GetDlgItem(dialog, kFileNameField), name);
  driver.answer(dialog, IDOK);
  return L"";
}

struct BrowseCase {
  const char* name;
  bool folder;          // choose a folder rather than a file
  const wchar_t* title; // the dialog's title
  const wchar_t* radio; // the radio button that enables the field; nullptr: always enabled
  HWND zavoridurivoz::DecryptorGUI::*entry;
  HWND zavoridurivoz::DecryptorGUI::*button;  // nullptr: the start path's "Browse...", the first
};

void PrintTo(const BrowseCase& c, std::ostream* out) { *out << c.name; }

class Browse : public ::testing::TestWithParam<BrowseCase> {};

TEST_P(Browse, OpensInTheFieldsFolderAndTakesTheChoice) {
  const BrowseCase& c = GetParam();
  const TempDir dir;
  std::filesystem::create_directories(dir / L"chosen folder");
  (void)dir.write("chosen.bin", testing_support::bytes_of("x"));
  const WindowDriver driver;
  auto& gui = driver.gui();
  if (c.radio != nullptr) driver.click(driver.control(c.radio));
  const HWND entry = gui.*c.entry;
  const HWND button = c.button != nullptr ? gui.*c.button : driver.control(L"Browse...");
  ASSERT_TRUE(wait_until([&] { return IsWindowEnabled(button) != FALSE; }));
  // A file field seeds the folder of its text, which need not exist; a
  // folder field seeds itself.
  driver.type(entry, c.folder ? dir.path().wstring() : (dir / L"not there.txt").wstring());
  driver.click(button);
  EXPECT_EQ(choose_in_dialog(driver, c.title, c.folder ? L"chosen folder" : L"chosen.bin"), L"");
  const std::filesystem::path expected = c.folder ? dir / L"chosen folder" : dir / L"chosen.bin";
  EXPECT_TRUE(wait_until([&] { return text_of(entry) == expected.wstring(); }, 10s))
      << zavoridurivoz::narrow(text_of(entry));

  // Cancelling leaves the field as it was.
  driver.click(button);
  const HWND dialog = driver.wait_for_box(c.title);
  ASSERT_NE(dialog, nullptr);
  driver.answer(dialog, IDCANCEL);
  EXPECT_EQ(text_of(entry), expected.wstring());
}

using Gui = zavoridurivoz::DecryptorGUI;

INSTANTIATE_TEST_SUITE_P(
    Fields, Browse,
    ::testing::Values(
        BrowseCase{"StartPath", true, L"Select Folder", nullptr, &Gui::start_entry, nullptr},
        BrowseCase{"Cleartext", false, L"Select known-cleartext file", L"Use a custom cleartext/encrypted file pair",
                   &Gui::cleartext_entry, &Gui::cleartext_browse_button},
        BrowseCase{"Encrypted", false, L"Select the matching encrypted (.Krel/.krel) file",
                   L"Use a custom cleartext/encrypted file pair", &Gui::encrypted_entry,
                   &Gui::encrypted_browse_button},
        BrowseCase{"KeystreamFile", false, L"Select a saved keystream file", L"Use a saved keystream file",
                   &Gui::keystream_file_entry, &Gui::keystream_file_browse_button},
        BrowseCase{"ReferenceFolder", true, L"Select Folder", L"Search a folder of known files (backup or clean copy)",
                   &Gui::reference_folder_entry, &Gui::reference_folder_browse_button},
        BrowseCase{"OutputFolder", true, L"Select Folder", L"Write recovered files into folder:",
                   &Gui::output_folder_entry, &Gui::output_folder_browse_button}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
