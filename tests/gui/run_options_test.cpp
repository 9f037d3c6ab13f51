// The run's options in the window, driven as a user would: the four
// keystream sources and their fields, the inference box, the output folder,
// the progress bar, "Cancel" and "Save Report...".

#include <windows.h>
// windows.h first: commctrl.h relies on its types.
#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dadadev/keystream_file.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "plaintext_kinds.hpp"
#include "run_fixture.hpp"
#include "win32.hpp"

namespace {

using namespace gui_testing;
using testing_support::TempDir;
using zavoridurivoz::narrow;
using zavoridurivoz::widen;
namespace fs = std::filesystem;

constexpr wchar_t kBuiltin[] = L"Use built-in known plaintexts (Windows)";
constexpr wchar_t kCustom[] = L"Use a custom cleartext/encrypted file pair";
constexpr wchar_t kKeystreamFile[] = L"Use a saved keystream file";
constexpr wchar_t kReference[] = L"Search a folder of known files (backup or clean copy)";
constexpr wchar_t kInfer[] = L"Also infer the keystream from the encrypted files";
constexpr wchar_t kBeside[] = L"Write recovered files beside the encrypted ones";
constexpr wchar_t kIntoFolder[] = L"Write recovered files into folder:";
constexpr wchar_t kTip[] =
    L"Tip: check \"Also infer the keystream from the encrypted files\" and start again: it may recover more.";


bool starts_with(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }

bool has_line(const std::vector<std::wstring>& lines, const std::wstring& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_line_starting(const std::vector<std::wstring>& lines, const std::wstring& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) { return starts_with(line, prefix); });
}

bool checked(HWND button) { return SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED; }

std::wstring value_of(const WindowDriver& driver, const std::function<std::wstring()>& read) {
  std::wstring value;
  driver.on_ui([&] { value = read(); });
  return value;
}

// ---------------------------------------------------------------------------
// The controls as the window opens, and as the user switches between them.

TEST(RunOptions, OpenWithTheBuiltinSourceNoInferenceOutputsBesideAndNothingToSave) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  for (const wchar_t* caption : {kKeystreamFile, kReference, kInfer, kIntoFolder})
    EXPECT_FALSE(checked(driver.control(caption))) << narrow(caption);
  EXPECT_TRUE(checked(driver.control(kBeside)));
  EXPECT_EQ(value_of(driver, [&] { return gui.output_target_var.get(); }), L"beside");
  for (HWND field : {gui.keystream_file_entry, gui.keystream_file_browse_button, gui.reference_folder_entry,
                     gui.reference_folder_browse_button, gui.output_folder_entry, gui.output_folder_browse_button,
                     gui.save_report_button})
    EXPECT_FALSE(IsWindowEnabled(field));
  EXPECT_EQ(text_of(gui.save_report_button), L"Save Report...");
  EXPECT_EQ(text_of(gui.progress_text), L"Idle");
  EXPECT_EQ(SendMessageW(gui.progress_bar, PBM_GETPOS, 0, 0), 0);
  std::size_t rows = 0;
  driver.on_ui([&] { rows = gui.log_view().visible_rows(); });
  EXPECT_GE(rows, 8u) << "the log shows at least 8 lines at 900 by 600";
}

struct SourceCase {
  const wchar_t* caption;
  const wchar_t* value;
  // The fields that must be enabled, by name.
  std::vector<std::string> enabled;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << narrow(c.value); }

class SourceFields : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceFields, OnlyTheChosenSourcesFieldsAreEnabledAndTheyKeepTheirText) {
  const SourceCase& c = GetParam();
  const WindowDriver driver;
  auto& gui = driver.gui();
  const std::vector<std::pair<std::string, HWND>> fields = {
      {"cleartext", gui.cleartext_entry},         {"cleartext", gui.cleartext_browse_button},
      {"encrypted", gui.encrypted_entry},         {"encrypted", gui.encrypted_browse_button},
      {"keystream", gui.keystream_file_entry},    {"keystream", gui.keystream_file_browse_button},
      {"reference", gui.reference_folder_entry},  {"reference", gui.reference_folder_browse_button}};
  driver.type(gui.keystream_file_entry, L"C:\\saved.keystream");
  driver.type(gui.reference_folder_entry, L"D:\\backup");
  const auto source = [&] { return value_of(driver, [&] { return gui.keystream_source_var.get(); }); };
  // From another source first, so that the click is a change.
  const bool from_reference = std::wstring(c.value) != L"reference";
  driver.click(driver.control(from_reference ? kReference : kCustom));
  ASSERT_TRUE(wait_until([&] { return source() == (from_reference ? L"reference" : L"custom"); }));
  driver.click(driver.control(c.caption));
  ASSERT_TRUE(wait_until([&] { return source() == c.value; }));
  for (const auto& [name, field] : fields) {
    const bool expected = std::find(c.enabled.begin(), c.enabled.end(), name) != c.enabled.end();
    EXPECT_EQ(IsWindowEnabled(field) != FALSE, expected) << name;
  }
  for (const wchar_t* caption : {kBuiltin, kCustom, kKeystreamFile, kReference})
    EXPECT_EQ(checked(driver.control(caption)), caption == c.caption) << narrow(caption);
  EXPECT_TRUE(IsWindowEnabled(driver.control(kInfer))) << "inference goes with every source";
  EXPECT_EQ(text_of(gui.keystream_file_entry), L"C:\\saved.keystream");
  EXPECT_EQ(text_of(gui.reference_folder_entry), L"D:\\backup");
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceFields,
                         ::testing::Values(SourceCase{kBuiltin, L"builtin", {}},
                                           SourceCase{kCustom, L"custom", {"cleartext", "encrypted"}},
                                           SourceCase{kKeystreamFile, L"keystream", {"keystream"}},
                                           SourceCase{kReference, L"reference", {"reference"}}),
                         [](const auto& info) { return narrow(info.param.value); });

TEST(RunOptions, TheOutputFolderFieldFollowsItsButtonAndTheInferenceBoxToggles) {
  const WindowDriver driver;
  auto& gui = driver.gui();
  // The value is read on the UI thread: once it has changed, the click's
  // action has run to its end.
  const auto target = [&] { return value_of(driver, [&] { return gui.output_target_var.get(); }); };
  driver.click(driver.control(kIntoFolder));
  ASSERT_TRUE(wait_until([&] { return target() == L"folder"; }));
  EXPECT_TRUE(IsWindowEnabled(gui.output_folder_entry));
  EXPECT_TRUE(IsWindowEnabled(gui.output_folder_browse_button));
  EXPECT_FALSE(checked(driver.control(kBeside)));
  driver.click(driver.control(kBeside));
  ASSERT_TRUE(wait_until([&] { return target() == L"beside"; }));
  EXPECT_FALSE(IsWindowEnabled(gui.output_folder_entry));
  EXPECT_FALSE(IsWindowEnabled(gui.output_folder_browse_button));
  EXPECT_FALSE(checked(driver.control(kIntoFolder)));

  driver.click(gui.infer_check);
  EXPECT_TRUE(wait_until([&] { return checked(gui.infer_check); }));
  driver.click(gui.infer_check);
  EXPECT_TRUE(wait_until([&] { return !checked(gui.infer_check); }));
}

// ---------------------------------------------------------------------------
// The input checks of the new sources and of the output folder: a titled box,
// the run not started, the log untouched.

struct Paths {
  fs::path dir, start, file, damaged;
};

struct OptionCheckCase {
  const char* name;
  std::function<void(const WindowDriver&, const Paths&)> fill;
  const wchar_t* title;
  std::function<std::wstring(const Paths&)> text;
};

void PrintTo(const OptionCheckCase& c, std::ostream* out) { *out << c.name; }

class OptionChecks : public ::testing::TestWithParam<OptionCheckCase> {};

TEST_P(OptionChecks, RefuseWithTheirBoxAndLeaveNoTrace) {
  const OptionCheckCase& c = GetParam();
  const TempDir dir;
  Paths paths{dir.path(), dir / "infected", dir.write("known.txt", testing_support::bytes_of("known")),
              dir.write("damaged.keystream", testing_support::bytes_of("not a keystream file"))};
  fs::create_directories(paths.start);
  const WindowDriver driver;
  auto& gui = driver.gui();
  gui.log_write("the previous run's log");
  driver.type(gui.start_entry, paths.start.wstring());
  c.fill(driver, paths);

  driver.click(gui.start_button);
  const HWND box = driver.wait_for_box(c.title);
  ASSERT_NE(box, nullptr) << "no box titled " << narrow(c.title);
  EXPECT_EQ(box_text(box), c.text(paths));
  driver.answer(box, IDOK);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(driver.open_dialogs().empty());
  EXPECT_EQ(driver.log_text(), L"the previous run's log\r\n");
  EXPECT_EQ(text_of(gui.start_button), L"Start Decryption");
  bool no_worker = false;
  driver.on_ui([&] { no_worker = !gui._worker_thread.has_value(); });
  EXPECT_TRUE(no_worker);
}

std::wstring damaged_reason(const fs::path& file) {
  try {
    (void)dadadev::load_keystream_file(file);
  } catch (const dadadev::KeystreamFileError& error) {
    return widen(error.what());
  }
  return L"<loaded>";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OptionChecks,
    ::testing::Values(
        OptionCheckCase{"KeystreamFileMissing",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kKeystreamFile, d.gui().keystream_file_entry);
                          d.type(d.gui().keystream_file_entry, (p.dir / "missing.keystream").wstring());
                        },
                        L"Invalid keystream file",
                        [](const Paths& p) { return L"File not found:\n" + (p.dir / "missing.keystream").wstring(); }},
        OptionCheckCase{"KeystreamFileIsAFolder",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kKeystreamFile, d.gui().keystream_file_entry);
                          d.type(d.gui().keystream_file_entry, L" " + p.dir.wstring() + L" ");
                        },
                        L"Invalid keystream file",
                        [](const Paths& p) { return p.dir.wstring() + L" is a folder, not a file"; }},
        OptionCheckCase{"KeystreamFileDamaged",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kKeystreamFile, d.gui().keystream_file_entry);
                          d.type(d.gui().keystream_file_entry, p.damaged.wstring());
                        },
                        L"Invalid keystream file", [](const Paths& p) { return damaged_reason(p.damaged); }},
        OptionCheckCase{"ReferenceFolderMissing",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kReference, d.gui().reference_folder_entry);
                          d.type(d.gui().reference_folder_entry, (p.dir / "no backup").wstring());
                        },
                        L"Invalid reference folder",
                        [](const Paths& p) {
                          return L"Reference folder must be an existing directory:\n" + (p.dir / "no backup").wstring();
                        }},
        OptionCheckCase{"ReferenceFolderHoldsTheStart",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kReference, d.gui().reference_folder_entry);
                          d.type(d.gui().reference_folder_entry, p.dir.wstring());
                        },
                        L"Invalid reference folder",
                        [](const Paths& p) {
                          return L"A reference folder cannot hold the start folder or lie inside it:\n" +
                                 p.dir.wstring();
                        }},
        OptionCheckCase{"OutputFolderNotNamed",
                        [](const WindowDriver& d, const Paths&) {
                          choose(d, kIntoFolder, d.gui().output_folder_entry);
                          d.type(d.gui().output_folder_entry, L"   ");
                        },
                        L"Missing output folder",
                        [](const Paths&) { return std::wstring(L"Please provide a folder for the recovered files."); }},
        OptionCheckCase{"OutputFolderInsideTheStart",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kIntoFolder, d.gui().output_folder_entry);
                          d.type(d.gui().output_folder_entry, (p.start / "recovered").wstring());
                        },
                        L"Invalid output folder",
                        [](const Paths& p) {
                          return L"The output folder cannot hold the start folder or lie inside it:\n" +
                                 (p.start / "recovered").wstring();
                        }},
        OptionCheckCase{"OutputFolderIsAFile",
                        [](const WindowDriver& d, const Paths& p) {
                          choose(d, kIntoFolder, d.gui().output_folder_entry);
                          d.type(d.gui().output_folder_entry, p.file.wstring());
                        },
                        L"Invalid output folder",
                        [](const Paths& p) { return L"The output folder is a file:\n" + p.file.wstring(); }},
        // Outputs beside the encrypted files: the folder field is not read.
        OptionCheckCase{"BesideIgnoresTheFolderField",
                        [](const WindowDriver& d, const Paths& p) {
                          d.type(d.gui().output_folder_entry, p.file.wstring());
                        },
                        L"Disclaimer - Read Carefully",
                        [](const Paths&) {
                          return widen(dadadev::disclaimer) +
                                 L"\n\nDo you acknowledge the risks and wish to proceed with decryption?";
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Whole runs from the new sources and options.

void expect_decrypted(const Infection& infection) {
  for (const auto& file : infection.files)
    EXPECT_TRUE(testing_support::same_bytes(krelgen::read_file(file.decrypted), file.original))
        << file.decrypted.string();
}

TEST(OptionRun, ASavedKeystreamFileDecryptsTheTree) {
  const TempDir dir;
  const Infection infection(dir.path());
  const fs::path saved = dir / "infection.keystream";
  const dadadev::Keystream keystream = infection.model.keystream(1);
  dadadev::save_keystream_file(saved, keystream, ".Krel", testing_support::origins_of(keystream));
  const WindowDriver driver;
  auto& gui = driver.gui();
  driver.type(gui.start_entry, infection.start.wstring());
  choose(driver, kKeystreamFile, gui.keystream_file_entry);
  driver.type(gui.keystream_file_entry, saved.wstring());

  const HWND done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(box_text(done),
            L"Decryption finished. Processed 2 files.\n\n"
            L"Summary: 2 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  const std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], L"Loaded keystream file: " + saved.wstring());
  EXPECT_FALSE(has_line(lines, kTip)) << "every file was decrypted whole";
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  expect_decrypted(infection);
}

TEST(OptionRun, AFolderOfKnownFilesDecryptsTheTree) {
  const TempDir dir;
  const Infection infection(dir.path());
  // A clean copy of the letter, at its place in a backup.
  fs::create_directories(dir / "clean copy" / "Documents");
  krelgen::write_file(dir / "clean copy" / "Documents" / "letter.txt", infection.files[0].original);
  const WindowDriver driver;
  auto& gui = driver.gui();
  driver.type(gui.start_entry, infection.start.wstring());
  choose(driver, kReference, gui.reference_folder_entry);
  driver.type(gui.reference_folder_entry, (dir / "clean copy").wstring());

  const HWND done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(starts_with(box_text(done), L"Decryption finished. Processed 2 files.\n\nSummary: 2 fully decrypted"))
      << narrow(box_text(done));
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  expect_decrypted(infection);
}

TEST(OptionRun, AFolderWithoutKnownFilesSuggestsInference) {
  const TempDir dir;
  const Infection infection(dir.path());
  fs::create_directories(dir / "empty backup");
  const WindowDriver driver;
  auto& gui = driver.gui();
  driver.type(gui.start_entry, infection.start.wstring());
  choose(driver, kReference, gui.reference_folder_entry);
  driver.type(gui.reference_folder_entry, (dir / "empty backup").wstring());

  const HWND box = run_to_box(driver, L"Keystream not found");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_text(box), L"Could not derive a keystream from the chosen source. See log for details.");
  const std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kTip);
  driver.answer(box, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  EXPECT_FALSE(IsWindowEnabled(gui.save_report_button)) << "no walk, no report";
}

// A pair shorter than a chunk leaves the long files partial; the box then
// suggested fills the later chunks from the encrypted files themselves.
TEST(OptionRun, TheInferenceBoxRecoversWhatThePairLeftPartial) {
  const TempDir dir;
  Infection infection(dir.path());
  constexpr std::size_t kLong = 2'000'000;  // chunks 0 to 2
  for (int i = 0; i < 3; ++i)
    infection.add(L"Programs/app" + std::to_wstring(i) + L".exe.Krel", L"Programs/app" + std::to_wstring(i) + L".exe",
                  plaintext::program(500 + static_cast<std::uint64_t>(i), kLong));
  infection.add(L"Data/orders.db.Krel", L"Data/orders.db", plaintext::sqlite_database(510, kLong / 4096));
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());

  HWND done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(box_text(done),
            L"Decryption finished. Processed 6 files.\n\n"
            L"Summary: 2 fully decrypted, 4 partially decrypted, 0 copied as already cleartext, 0 failed.");
  std::vector<std::wstring> lines = driver.log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], kTip) << "the last line says the box may recover more";
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());

  driver.click(gui.infer_check);
  ASSERT_TRUE(wait_until([&] { return checked(gui.infer_check); }));
  done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(box_text(done),
            L"Decryption finished. Processed 6 files.\n\n"
            L"Summary: 6 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  lines = driver.log_lines();
  EXPECT_TRUE(has_line_starting(lines, L"  Chunk 0: proved by a known pair")) << narrow(driver.log_text());
  EXPECT_TRUE(has_line_starting(lines, L"  Chunks 1-2: inferred")) << narrow(driver.log_text());
  EXPECT_FALSE(has_line(lines, kTip));
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  expect_decrypted(infection);
}

TEST(OptionRun, AnOutputFolderReceivesEveryOutputAndTheStartIsOnlyRead) {
  const TempDir dir;
  const Infection infection(dir.path());
  const fs::path output = dir / "recovered";
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  choose(driver, kIntoFolder, gui.output_folder_entry);
  driver.type(gui.output_folder_entry, output.wstring());

  const HWND done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  for (const auto& file : infection.files) {
    EXPECT_FALSE(fs::exists(file.decrypted)) << file.decrypted.string();
    const fs::path moved = output / file.decrypted.lexically_relative(infection.start);
    EXPECT_TRUE(testing_support::same_bytes(krelgen::read_file(moved), file.original)) << moved.string();
  }
}

// An output folder that cannot be made stops the run before the walk, with
// the system's reason in a box.
TEST(OptionRun, AnOutputFolderThatCannotBeMadeIsAnError) {
  const TempDir dir;
  const Infection infection(dir.path());
  const fs::path blocked = dir.write("a file", testing_support::bytes_of("in the way")) / "recovered";
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  choose(driver, kIntoFolder, gui.output_folder_entry);
  driver.type(gui.output_folder_entry, blocked.wstring());

  const HWND box = run_to_box(driver, L"Error");
  ASSERT_NE(box, nullptr);
  const std::wstring head = L"Could not write the recovered files: " + blocked.wstring() + L": ";
  EXPECT_TRUE(starts_with(box_text(box), head)) << narrow(box_text(box));
  EXPECT_GT(box_text(box).size(), head.size()) << "with the system's reason";
  EXPECT_TRUE(has_line_starting(driver.log_lines(), L"Could not make the output folder " + blocked.wstring()));
  driver.answer(box, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  EXPECT_FALSE(IsWindowEnabled(gui.save_report_button));
  for (const auto& file : infection.files) EXPECT_FALSE(fs::exists(file.decrypted));
}

// The progress bar and its line follow the walk, and go idle after it. A
// walk of many small files takes long enough to be watched.
TEST(OptionRun, TheProgressShowsTheWalkThenGoesIdle) {
  const TempDir dir;
  Infection infection(dir.path());
  constexpr int kFolders = 20, kFilesPerFolder = 100;
  for (int folder = 0; folder < kFolders; ++folder)
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const std::wstring name = L"many/" + std::to_wstring(folder) + L"/doc" + std::to_wstring(file) + L".txt";
      infection.add(name + L".Krel", name, krelgen::text_bytes(static_cast<std::uint64_t>(folder * 1000 + file), 1000));
    }
  const std::wstring total = std::to_wstring(kFolders * kFilesPerFolder + 2);
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  start_and_answer_disclaimer(driver);

  // Part way: some files of the total, and the bar as far along.
  std::wstring line;
  LRESULT position = 0;
  const bool shown = wait_until([&] {
    line = text_of(gui.progress_text);
    position = SendMessageW(gui.progress_bar, PBM_GETPOS, 0, 0);
    const std::size_t slash = line.find(L"/" + total + L" files, ");
    return slash != std::wstring::npos && slash > 0 && line[0] != L'0' && position > 0 && position < 1000;
  });
  EXPECT_TRUE(shown) << narrow(line) << " at " << position;
  const HWND done = driver.wait_for_box(L"Done");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(text_of(gui.progress_text), L"Idle");
  EXPECT_EQ(SendMessageW(gui.progress_bar, PBM_GETPOS, 0, 0), 0);
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
}

// "Cancel" stops the run at its next safe point: the file in hand is given
// up with its temporary file, the log says where, and the button returns.
TEST(OptionRun, CancelStopsTheRunAndLeavesNoTemporaryFile) {
  const TempDir dir;
  constexpr int kLarge = 4;
  const Infection infection = large_infection(dir.path(), kLarge, 32u << 20);
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  start_and_answer_disclaimer(driver);

  ASSERT_TRUE(wait_until([&] { return text_of(gui.start_button) == L"Cancel"; }));
  EXPECT_TRUE(IsWindowEnabled(gui.start_button));
  EXPECT_FALSE(IsWindowEnabled(gui.save_report_button));
  const HWND cancel = driver.control(L"Cancel");
  ASSERT_NE(cancel, nullptr);
  ASSERT_TRUE(wait_until([&] { return !temporary_files(infection.start).empty(); })) << "no temporary file appeared";
  driver.click(cancel);
  ASSERT_TRUE(driver.wait_for_worker());
  EXPECT_TRUE(driver.open_dialogs().empty()) << "a cancelled run asks nothing";
  EXPECT_TRUE(wait_until([&] { return IsWindowEnabled(gui.start_button) != FALSE; }));
  EXPECT_EQ(text_of(gui.start_button), L"Start Decryption");
  EXPECT_TRUE(temporary_files(dir.path()).empty());
  std::size_t outputs = 0;
  EXPECT_TRUE(only_complete_outputs(infection, outputs));
  EXPECT_LT(outputs, static_cast<std::size_t>(kLarge)) << "the large files come first, and the run stopped among them";

  const std::vector<std::wstring> lines = driver.log_lines();
  EXPECT_TRUE(has_line(lines, L"Cancelling: the run stops at the next safe point..."));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(starts_with(lines[lines.size() - 3], L"Interrupted at ")) << narrow(lines[lines.size() - 3]);
  for (const std::wstring& line : lines) EXPECT_FALSE(starts_with(line, L"Finished. Processed")) << narrow(line);
  EXPECT_TRUE(IsWindowEnabled(gui.save_report_button)) << "the files handled before the stop are reported";
}

// "Save Report..." writes the last run's JSON Lines: one record per file in
// walk order, then the summary.
TEST(OptionRun, SaveReportWritesTheRunsReport) {
  const TempDir dir;
  const Infection infection(dir.path());
  const WindowDriver driver;
  auto& gui = driver.gui();
  use_custom_pair(driver);
  driver.type(gui.start_entry, infection.start.wstring());
  driver.type(gui.cleartext_entry, infection.cleartext.wstring());
  driver.type(gui.encrypted_entry, infection.encrypted.wstring());
  const HWND done = run_to_box(driver, L"Done");
  ASSERT_NE(done, nullptr);
  driver.answer(done, IDOK);
  ASSERT_TRUE(driver.wait_for_worker());
  ASSERT_TRUE(wait_until([&] { return IsWindowEnabled(gui.save_report_button) != FALSE; }));

  const fs::path saved = dir / L"rapport \u00e9t\u00e9.jsonl";
  EXPECT_EQ(save_through_dialog(driver, L"Save Report...", L"Save report to file", saved, L"Report saved"),
            L"Report saved to:\n" + saved.wstring());
  const dadadev::Bytes bytes = krelgen::read_file(saved);
  std::vector<nlohmann::json> records;
  std::string text(bytes.begin(), bytes.end());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    records.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  ASSERT_EQ(records.size(), infection.files.size() + 1);
  std::vector<std::string> files, expected_files;
  for (std::size_t i = 0; i < infection.files.size(); ++i) {
    files.push_back(records[i].at("file").get<std::string>());
    EXPECT_EQ(records[i].at("outcome"), "decrypted");
    expected_files.push_back(testing_support::label(infection.files[i].encrypted));
  }
  std::sort(files.begin(), files.end());
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files, expected_files);
  EXPECT_EQ(records.back(), nlohmann::json::parse(R"({"summary":{"decrypted":2,"partial":0,"copied":0,"skipped":0,"failed":0}})"));
}

}  // namespace
