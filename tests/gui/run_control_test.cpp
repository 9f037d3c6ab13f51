// "Start Decryption": the checks of the inputs and their boxes, the
// disclaimer, and whole runs through the window from both sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dadadev/derive.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "run_fixture.hpp"
#include "win32.hpp"

namespace {

using namespace gui_testing;
using testing_support::TempDir;
using zavoridurivoz::narrow;
using zavoridurivoz::widen;
namespace fs = std::filesystem;

std::wstring label(const fs::path& path) { return widen(testing_support::label(path)); }

std::vector<std::wstring> lines_of_messages(const std::vector<std::string>& messages) {
  std::vector<std::wstring> lines;
  for (const std::string& message : messages)
    for (const std::wstring& line : split_lines(zavoridurivoz::with_crlf(widen(message)))) lines.push_back(line);
  return lines;
}

bool starts_with(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

// A run that ends short of keystream without inference says, last, that the
// inference box may recover more.
const std::wstring kInferenceTip =
    L"Tip: check \"Also infer the keystream from the encrypted files\" and start again: it may recover more.";

// The checks of on_start, each with its box. A refusal leaves no trace.
struct CheckCase {
  const char* name;
  bool custom;
  const wchar_t* start;  // {dir}: an existing folder; {file}: an existing file; {short}: one of 5 bytes
  const wchar_t* cleartext;
  const wchar_t* encrypted;
  const wchar_t* title;
  const wchar_t* text;  // {cleartext} / {encrypted} / {start}: the trimmed field
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class StartChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(StartChecks, RefuseWithTheirBoxAndLeaveNoTrace) {
  const CheckCase& c = GetParam();
  const TempDir dir;
  // Long enough to prove a chunk; the short one proves nothing.
  const fs::path file = dir.write("known.txt", krelgen::text_bytes(1, 2000));
  const fs::path short_file = dir.write("short.txt", testing_support::bytes_of("known"));
  const auto fill = [&](std::wstring text) {
    for (const auto& [key, value] : {std::pair<std::wstring, std::wstring>{L"{dir}", dir.path().wstring()},
                                     {L"{file}", file.wstring()}, {L"{short}", short_file.wstring()},
                                     {L"{missing}", (dir / L"missing.txt").wstring()}})
      for (std::size_t at; (at = text.find(key)) != std::wstring::npos;) text.replace(at, key.size(), value);
    return text;
  };
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("the previous run's log");
  if (c.custom) use_custom_pair(driver);
  driver.type(gui.start_entry, fill(c.start));
  driver.type(gui.cleartext_entry, fill(c.cleartext));
  driver.type(gui.encrypted_entry, fill(c.encrypted));

  driver.click(gui.start_button);
  const HWND box = driver.wait_for_box(c.title);
  ASSERT_NE(box, nullptr) << "no box titled " << narrow(c.title);
  const auto trimmed = [](std::wstring text) { return widen(dadadev::trim(narrow(text))); };
  std::wstring expected = c.text;
  for (const auto& [key, field] : {std::pair<std::wstring, HWND>{L"{cleartext}", gui.cleartext_entry},
                                   {L"{encrypted}", gui.encrypted_entry}, {L"{start}", gui.start_entry}})
    if (const auto at = expected.find(key); at != std::wstring::npos)
      expected.replace(at, key.size(), trimmed(text_of(field)));
  EXPECT_EQ(box_text(box), expected);
  driver.answer(box, std::wstring(c.title) == L"Disclaimer - Read Carefully" ? IDNO : IDOK);

  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(driver.open_dialogs().empty());
  EXPECT_EQ(driver.log_text(), L"the previous run's log\r\n");
  EXPECT_TRUE(IsWindowEnabled(gui.start_button));
  bool no_worker = false;
  driver.on_ui([&] { no_worker = !gui._worker_thread.has_value(); });
  EXPECT_TRUE(no_worker);
}

const std::wstring kDisclaimerText =
    widen(dadadev::disclaimer) + L"\n\nDo you acknowledge the risks and wish to proceed with decryption?";

INSTANTIATE_TEST_SUITE_P(
    Inputs, StartChecks,
    ::testing::Values(
        CheckCase{"EmptyStart", false, L"", L"", L"", L"Missing start path", L"Please provide a start path"},
        CheckCase{"BlankStart", true, L" \t  ", L"{file}", L"{file}", L"Missing start path",
                  L"Please provide a start path"},
        CheckCase{"StartIsAFile", false, L"{file}", L"", L"", L"Invalid path",
                  L"Start path must be an existing directory:\n{start}"},
        CheckCase{"StartMissing", true, L"{dir}\\nowhere", L"{file}", L"{file}", L"Invalid path",
                  L"Start path must be an existing directory:\n{start}"},
        CheckCase{"NoEncryptedFile", true, L"{dir}", L"{missing}", L"   ", L"Missing files",
                  L"Please provide both a cleartext file and its matching encrypted file."},
        CheckCase{"NoCleartextFile", true, L"{dir}", L"", L"{file}", L"Missing files",
                  L"Please provide both a cleartext file and its matching encrypted file."},
        CheckCase{"CleartextIsAFolder", true, L"{dir}", L"{dir}", L"{file}", L"Invalid cleartext file",
                  L"{cleartext} is a folder, not a file"},
        CheckCase{"CleartextMissing", true, L"{dir}", L"  {missing}  ", L"{file}", L"Invalid cleartext file",
                  L"File not found:\n{cleartext}"},
        CheckCase{"EncryptedMissing", true, L"{dir}", L"{file}", L" {missing}", L"Invalid encrypted file",
                  L"File not found:\n{encrypted}"},
        CheckCase{"EncryptedIsAFolder", true, L"{dir}", L"{file}", L"{dir}", L"Invalid encrypted file",
                  L"{encrypted} is a folder, not a file"},
        // A pair shorter than two cycles proves nothing: the window never uses it.
        CheckCase{"PairTooShort", true, L"{dir}", L"{short}", L"{file}", L"Pair too short",
                  L"A pair shorter than two cycles of the keystream (1024 bytes) proves nothing: within one cycle "
                  L"any two files decrypt into each other.\n{cleartext} holds 5 bytes."},
        // The built-in source neither tests nor uses the file fields.
        CheckCase{"BuiltinIgnoresFileFields", false, L"{dir}", L"{missing}", L"", L"Disclaimer - Read Carefully",
                  kDisclaimerText.c_str()},
        // Blanks around an existing folder are accepted; answering No ends it.
        CheckCase{"DisclaimerRefused", true, L"  {dir}  ", L"{file}", L"{file}", L"Disclaimer - Read Carefully",
                  kDisclaimerText.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Run, CustomPairDecryptsTheTreeAndReportsInOrder) {
  const TempDir dir;
  const Infection infection(dir.path());
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("an earlier run's log");  // a run starts with an empty pane
  use_custom_pair(driver);
  driver.type(gui.start_entry, L"  " + infection.start.wstring() + L"\\  ");
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, L" " + infection.encrypted.wstring() + L" ");
  start_and_answer_disclaimer(driver);

  const HWND done = driver.wait_for_box(L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(box_text(done),
            L"Decryption finished. Processed 2 files.\n\n"
            L"Summary: 2 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  EXPECT_FALSE(IsWindowEnabled(gui.start_button)) << "disabled while the final box is open";
  const std::vector<std::wstring> lines = driver.log_lines();

  // The library's own messages of the derivation, as it gives them.
  testing_support::MessageLog derivation;
  (void)dadadev::derive_keystream_from_files(infection.cleartext, infection.encrypted, derivation.callback());
  std::vector<std::wstring> expected = {L"Starting decryption at: " + infection.start.wstring() + L"\\",
                                        L"Trying to derive keystream from custom pair:",
                                        L"  cleartext: " + infection.cleartext.wstring(),
                                        L"  encrypted: " + infection.encrypted.wstring()};
  for (const std::wstring& line : lines_of_messages(derivation.messages)) expected.push_back(line);
  expected.push_back(L"Krel encrypted file with suffix: .Krel");
  expected.push_back(L"Keystream found (len=1). Walking path...");
  ASSERT_GT(lines.size(), expected.size() + 3);
  EXPECT_EQ(std::vector<std::wstring>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(lines[lines.size() - 3], L"Finished. Processed 2 files.");
  EXPECT_EQ(lines[lines.size() - 2],
            L"Summary: 2 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  EXPECT_EQ(lines.back(), L"") << "each message ends with its line break";

  // The walk's messages come between, on paths built on the start path's
  // normal form (the trailing separator dropped).
  std::vector<std::wstring> found;
  for (std::size_t i = expected.size(); i + 3 < lines.size(); ++i)
    if (starts_with(lines[i], L"Found encrypted file: ")) found.push_back(lines[i].substr(22));
  std::vector<std::wstring> encrypted_files;
  for (const auto& file : infection.files) encrypted_files.push_back(label(file.encrypted));
  std::sort(found.begin(), found.end());
  std::sort(encrypted_files.begin(), encrypted_files.end());
  EXPECT_EQ(found, encrypted_files);

  driver.answer(done, IDOK);
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
  EXPECT_TRUE(driver.wait_for_worker());
  for (const auto& file : infection.files)
    EXPECT_TRUE(testing_support::same_bytes(krelgen::read_file(file.decrypted), file.original))
        << file.decrypted.string();
}

// A run stopped through its token (as closing the window does) gives up the
// file in hand, shows no box and gives the button back; the next run starts
// afresh and runs to the end.
TEST(Run, StoppedRunShowsNoBoxAndTheNextRunCompletes) {
  const TempDir dir;
  const Infection infection = large_infection(dir.path(), 2, 32u << 20);
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  start_and_answer_disclaimer(driver);

  ASSERT_TRUE(wait_until([&] { return !temporary_files(infection.start).empty(); })) << "no temporary file appeared";
  gui.cancel_run();
  // A box would hold the worker until answered.
  ASSERT_TRUE(driver.wait_for_worker());
  EXPECT_TRUE(driver.open_dialogs().empty());
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));

  std::size_t outputs = 0;
  EXPECT_TRUE(only_complete_outputs(infection, outputs));
  EXPECT_LT(outputs, 2u) << "the large files come first, and the run stopped inside one";
  const std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], L"Summary: " + std::to_wstring(outputs) +
                                         L" fully decrypted, 0 partially decrypted, 0 copied as already cleartext, "
                                         L"0 failed.");
  const std::wstring& stopped = lines[lines.size() - 3];
  const auto stopped_file = std::find_if(infection.files.begin(), infection.files.end(), [&](const auto& file) {
    return starts_with(stopped, L"Interrupted at " + label(file.encrypted) + L":");
  });
  ASSERT_NE(stopped_file, infection.files.end()) << narrow(stopped);
  EXPECT_FALSE(fs::exists(stopped_file->decrypted));
  for (const std::wstring& line : lines) EXPECT_FALSE(starts_with(line, L"Finished. Processed")) << narrow(line);

  start_and_answer_disclaimer(driver);
  const HWND done = driver.wait_for_box(L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(box_text(done),
            L"Decryption finished. Processed 4 files.\n\n"
            L"Summary: 4 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  EXPECT_TRUE(only_complete_outputs(infection, outputs));
  EXPECT_EQ(outputs, infection.files.size());
}

TEST(Run, StartWhileTheWorkerRunsSaysBusy) {
  const TempDir dir;
  const Infection infection(dir.path());
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  start_and_answer_disclaimer(driver);
  const HWND done = driver.wait_for_box(L"Done");
  ASSERT_NE(done, nullptr);
  const std::wstring log_before = driver.log_text();

  // The worker waits on its box: the button's action now finds it running.
  PostMessageW(driver.window(), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(gui.start_button), BN_CLICKED),
               reinterpret_cast<LPARAM>(gui.start_button));
  const HWND busy = driver.wait_for_box(L"Busy");
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(box_text(busy), L"Decryption is already running");
  driver.answer(busy, IDOK);
  EXPECT_EQ(driver.log_text(), log_before);
  driver.answer(done, IDOK);
  EXPECT_TRUE(driver.wait_for_worker());
}

TEST(Run, PairThatDoesNotProveAKeystreamAborts) {
  const TempDir dir;
  const Infection infection(dir.path());
  // The "encrypted copy" of another file: lengths differ, nothing is proved.
  const fs::path other = dir.write("other.txt.Krel", krelgen::random_bytes(8, 1234));
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, other.wstring());
  start_and_answer_disclaimer(driver);

  const HWND box = driver.wait_for_box(L"Keystream not found");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box),
            L"Could not derive a keystream from the provided cleartext/encrypted pair. See log for details.");
  EXPECT_FALSE(IsWindowEnabled(gui.start_button));
  const std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], L"Trying to derive keystream from custom pair:");
  EXPECT_EQ(lines[lines.size() - 3], L"No keystream generated from the provided cleartext/encrypted pair. Aborting.");
  EXPECT_EQ(lines[lines.size() - 2], kInferenceTip);
  for (const std::wstring& line : lines) EXPECT_FALSE(starts_with(line, L"Krel encrypted file with suffix"));
  driver.answer(box, IDOK);
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
  for (const auto& file : infection.files) EXPECT_FALSE(fs::exists(file.decrypted));
}

TEST(Run, BuiltinSourceThatFindsNothingListsTheCatalogue) {
  const TempDir dir;
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("an earlier run's log");
  driver.type(gui.start_entry, dir.path().wstring());
  start_and_answer_disclaimer(driver);

  const HWND box = driver.wait_for_box(L"Keystream not found");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box), L"Could not derive a keystream from the known cleartexts. See log for details.");
  const std::vector<std::wstring> lines = driver.log_lines();
  const std::wstring prefix = L"Encrypted version (.Krel/.krel) of the ";
  const std::vector<std::wstring> expected_tail = {
      prefix + L"Windows 10 known plain text file: C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png not found",
      prefix + L"Windows 10 known plain text file: C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png not found",
      prefix + L"Windows 10 known plain text file: C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\"
               L"Administrative Tools\\Registry Editor.lnk not found",
      prefix + L"Windows 11 known plain text file: C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png not found",
      prefix + L"Windows 11 known plain text file: C:\\ProgramData\\Microsoft\\User Account Pictures\\user-192.png not found",
      prefix + L"Windows 11 known plain text file: C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\"
               L"Administrative Tools\\Registry Editor.lnk not found",
      prefix + L"Windows 11 known plain text file: C:\\ProgramData\\Microsoft\\Crypto\\PCPKSP\\WindowsAIK\\"
               L"234fd03d8437f9691bea38e0a3ce500202c3c603\\fb795632abfa22e9fad1700565d5c4527e380379.PCPKEY not found",
      L"No keystream generated. Aborting.",
      kInferenceTip,
      L""};
  ASSERT_GE(lines.size(), 2 + expected_tail.size());
  EXPECT_EQ(lines[0], L"Starting decryption at: " + dir.path().wstring());
  EXPECT_EQ(lines[1], L"Trying to derive keystream from known cleartexts...");
  EXPECT_EQ(std::vector<std::wstring>(lines.end() - static_cast<std::ptrdiff_t>(expected_tail.size()), lines.end()),
            expected_tail);
  for (const std::wstring& line : lines) EXPECT_FALSE(starts_with(line, L"Krel encrypted file with suffix"));
  driver.answer(box, IDOK);
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
  EXPECT_TRUE(driver.wait_for_worker());
}

// Something planted in wine's C: drive where the catalogue search looks,
// removed afterwards with the folders made for it.
class Planted {
 public:
  enum Kind { kFolder, kFile };
  Planted(const fs::path& path, Kind kind) {
    for (fs::path part = path; !fs::exists(part); part = part.parent_path()) created_.push_back(part);
    fs::create_directories(path.parent_path());
    if (kind == kFolder)
      fs::create_directory(path);
    else
      krelgen::write_file(path, testing_support::bytes_of("not a folder"));
  }
  ~Planted() {
    std::error_code ignored;
    for (const fs::path& path : created_) fs::remove(path, ignored);
  }
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;

 private:
  std::vector<fs::path> created_;  // innermost first
};

TEST(Run, BuiltinSearchRefusedAccessReportsAPermissionError) {
  const TempDir dir;
  // A folder named like an encrypted copy of a catalogue file: opening it as
  // a file is refused by the system, administrators included.
  const Planted refused(L"C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png.Krel", Planted::kFolder);
  const WindowDriver driver;
  auto& gui = driver.gui();
  driver.type(gui.start_entry, dir.path().wstring());
  start_and_answer_disclaimer(driver);

  const HWND box = driver.wait_for_box(L"Permission Error");
  ASSERT_NE(box, nullptr);
  const std::wstring text = box_text(box);
  const std::wstring head = L"Permission error: ";
  const std::wstring tail = L"\n\nTry running the decryptor as administrator.";
  ASSERT_TRUE(starts_with(text, head)) << narrow(text);
  ASSERT_GT(text.size(), head.size() + tail.size());
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::wstring error = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_NE(error.find(L"user.png.Krel"), std::wstring::npos) << "names what was refused: " << narrow(error);

  const std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], L"Trying to derive keystream from known cleartexts...");
  EXPECT_EQ(lines[lines.size() - 2], L"Permission error: " + error);
  for (const std::wstring& line : lines) {
    EXPECT_FALSE(starts_with(line, L"Encrypted version (.Krel/.krel)")) << narrow(line);
    EXPECT_NE(line, L"No keystream generated. Aborting.");
  }
  EXPECT_FALSE(IsWindowEnabled(gui.start_button));
  driver.answer(box, IDOK);
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
}

TEST(Run, BuiltinSearchFailingOtherwiseReportsAWorkerError) {
  const TempDir dir;
  // A file where a catalogue folder should be: the search cannot list it.
  const Planted blocking(L"C:\\ProgramData\\Microsoft\\Crypto\\PCPKSP\\WindowsAIK\\"
                         L"234fd03d8437f9691bea38e0a3ce500202c3c603",
                         Planted::kFile);
  const WindowDriver driver;
  auto& gui = driver.gui();
  driver.type(gui.start_entry, dir.path().wstring());
  start_and_answer_disclaimer(driver);

  const HWND box = driver.wait_for_box(L"Error");
  ASSERT_NE(box, nullptr);
  const std::wstring text = box_text(box);
  const std::wstring head = L"An error occurred: ";
  ASSERT_TRUE(starts_with(text, head)) << narrow(text);
  const std::wstring error = text.substr(head.size());
  EXPECT_NE(error.find(L"234fd03d8437f9691bea38e0a3ce500202c3c603"), std::wstring::npos) << narrow(error);

  const std::vector<std::wstring> lines = driver.log_lines();
  const auto worker_error = std::find(lines.begin(), lines.end(), L"Worker error: " + error);
  ASSERT_NE(worker_error, lines.end());
  // A trace of several lines follows: what the run was doing, and the failure's kind.
  ASSERT_GE(lines.end() - worker_error, 4);
  EXPECT_EQ(worker_error[1], L"  while searching for encrypted copies of the known cleartexts");
  EXPECT_TRUE(starts_with(worker_error[2], L"  std::system_error")) << narrow(worker_error[2]);
  EXPECT_EQ(worker_error[3], L"");
  for (const std::wstring& line : lines) {
    EXPECT_FALSE(starts_with(line, L"Encrypted version (.Krel/.krel)")) << narrow(line);
    EXPECT_FALSE(starts_with(line, L"Permission error")) << narrow(line);
  }
  driver.answer(box, IDOK);
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
}

TEST(Run, NonAsciiNamesEndToEndIncludingTheSavedLog) {
  const TempDir dir;
  const std::wstring start_name = L"Donn\u00e9es \u6587\u4ef6";     // accents and CJK
  const std::wstring pair_name = L"cl\u00e9 \u5c65\u6b74\u66f8.txt";
  Infection infection(dir.path(), start_name, pair_name);
  infection.add(L"r\u00e9sum\u00e9 \u00fc\u00df/\u8a18\u9332.docx.Krel", L"r\u00e9sum\u00e9 \u00fc\u00df/\u8a18\u9332.docx",
                krelgen::text_bytes(9, 4000));
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  start_and_answer_disclaimer(driver);
  const HWND done = driver.wait_for_box(L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(starts_with(box_text(done), L"Decryption finished. Processed 3 files.\n")) << narrow(box_text(done));
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());

  const std::wstring log = driver.log_text();
  const std::vector<std::wstring> lines = split_lines(log);
  EXPECT_EQ(lines[0], L"Starting decryption at: " + infection.start.wstring());
  EXPECT_EQ(lines[2], L"  cleartext: " + infection.cleartext.wstring());
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"Found encrypted file: " + label(infection.files[2].encrypted)),
            lines.end());
  for (const auto& file : infection.files)
    EXPECT_TRUE(testing_support::same_bytes(krelgen::read_file(file.decrypted), file.original));

  const fs::path saved = dir / L"journal \u00e9\u65e5\u8a8c.log";
  EXPECT_EQ(save_log_through_dialog(driver, saved), L"Log saved to:\n" + saved.wstring());
  const dadadev::Bytes bytes = krelgen::read_file(saved);
  const std::string expected = narrow(log);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << "UTF-8, CR LF, no byte-order mark";
  EXPECT_NE(expected.find("Donn\xc3\xa9" "es \xe6\x96\x87\xe4\xbb\xb6"), std::string::npos);
}

}  // namespace
