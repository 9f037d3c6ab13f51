#include "run_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace gui_testing {

namespace fs = std::filesystem;

Infection::Infection(const fs::path& root, const std::wstring& start_name, const std::wstring& pair_name,
                     std::size_t pair_size) {
  start = root / start_name;
  fs::create_directories(start);
  const fs::path pair_dir = root / L"backup";
  fs::create_directories(pair_dir);
  cleartext = pair_dir / pair_name;
  encrypted = pair_dir / (pair_name + L".Krel");
  krelgen::write_file(cleartext, krelgen::text_bytes(1, pair_size));
  model.encrypt_file(cleartext, encrypted);
  add(L"Documents/letter.txt.Krel", L"Documents/letter.txt", krelgen::text_bytes(2, 3000));
  add(L"Pictures/2024/holiday.jpg.krel", L"Pictures/2024/holiday.jpg", krelgen::random_bytes(3, 2000));
}

void Infection::add(const fs::path& relative_encrypted, const fs::path& relative_decrypted, dadadev::Bytes original) {
  File file{start / relative_encrypted, start / relative_decrypted, std::move(original)};
  file.encrypted.make_preferred();
  file.decrypted.make_preferred();
  fs::create_directories(file.encrypted.parent_path());
  dadadev::Bytes encrypted_bytes = file.original;
  model.apply(encrypted_bytes, 0);
  krelgen::write_file(file.encrypted, encrypted_bytes);
  files.push_back(std::move(file));
}

dadadev::Bytes Infection::encrypted_content(const File& file) const {
  dadadev::Bytes bytes = file.original;
  model.apply(bytes, 0);
  return bytes;
}

Infection large_infection(const fs::path& root, int count, std::size_t size) {
  Infection infection(root, L"infected", L"known.txt", size);
  for (int i = 1; i <= count; ++i)
    infection.add(L"big " + std::to_wstring(i) + L".txt.Krel", L"big " + std::to_wstring(i) + L".txt",
                  krelgen::text_bytes(static_cast<std::uint64_t>(40 + i), size));
  return infection;
}

std::vector<fs::path> temporary_files(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    const std::wstring name = entry->path().filename().wstring();
    if (name.find(L".dadadev-") != std::wstring::npos && name.size() > 4 && name.substr(name.size() - 4) == L".tmp")
      found.push_back(entry->path());
  }
  return found;
}

::testing::AssertionResult only_complete_outputs(const Infection& infection, std::size_t& outputs) {
  outputs = 0;
  // Each file the tree may hold: an encrypted file (false) or its output (true).
  std::map<fs::path, std::pair<const Infection::File*, bool>> expected;
  for (const auto& file : infection.files) {
    expected[file.encrypted.lexically_normal()] = {&file, false};
    expected[file.decrypted.lexically_normal()] = {&file, true};
  }
  std::error_code error;
  for (fs::recursive_directory_iterator entry(infection.start, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_directory()) continue;
    const fs::path path = entry->path().lexically_normal();
    const auto found = expected.find(path);
    if (found == expected.end()) return ::testing::AssertionFailure() << "left in the tree: " << path.string();
    const auto& [file, is_output] = found->second;
    if (is_output) {
      ++outputs;
      if (auto same = testing_support::same_bytes(krelgen::read_file(path), file->original); !same)
        return ::testing::AssertionFailure() << "output not complete: " << path.string() << ": " << same.message();
    } else if (auto same = testing_support::same_bytes(krelgen::read_file(path), infection.encrypted_content(*file));
               !same) {
      return ::testing::AssertionFailure() << "encrypted file changed: " << path.string() << ": " << same.message();
    }
  }
  if (error) return ::testing::AssertionFailure() << "listing the tree: " << error.message();
  return ::testing::AssertionSuccess();
}

void use_custom_pair(const WindowDriver& driver) {
  driver.click(driver.control(L"Use a custom cleartext/encrypted file pair"));
  ASSERT_TRUE(wait_until([&] { return IsWindowEnabled(driver.gui().encrypted_browse_button) != FALSE; }));
}

void start_and_answer_disclaimer(const WindowDriver& driver, int answer) {
  driver.click(driver.gui().start_button);
  const HWND box = driver.wait_for_box(L"Disclaimer - Read Carefully");
  ASSERT_NE(box, nullptr);
  driver.answer(box, answer);
}

HWND run_to_box(const WindowDriver& driver, const std::wstring& title) {
  start_and_answer_disclaimer(driver);
  return driver.wait_for_box(title);
}

void choose(const WindowDriver& driver, const std::wstring& caption, HWND field) {
  driver.click(driver.control(caption));
  ASSERT_TRUE(wait_until([&] { return IsWindowEnabled(field) != FALSE; })) << zavoridurivoz::narrow(caption);
}

std::wstring save_log_through_dialog(const WindowDriver& driver, const fs::path& path,
                                     const std::wstring& expected_box_title) {
  return save_through_dialog(driver, L"Save Log...", L"Save log to file", path, expected_box_title);
}

std::wstring save_through_dialog(const WindowDriver& driver, const std::wstring& button,
                                 const std::wstring& dialog_title, const fs::path& path,
                                 const std::wstring& expected_box_title) {
  driver.click(driver.control(button));
  const HWND dialog = driver.wait_for_box(dialog_title);
  if (dialog == nullptr) return L"<no save dialog>";
  constexpr int kFileNameField = 1152;
  driver.type(GetDlgItem(dialog, kFileNameField), path.wstring());
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // Replacing a file asks first.
  HWND result = nullptr;
  wait_until([&] {
    for (HWND box : driver.open_dialogs()) {
      if (box == dialog) continue;
      if (text_of(box) == expected_box_title) {
        result = box;
        return true;
      }
      if (box_text(box).find(L"already exists") != std::wstring::npos) PostMessageW(box, WM_COMMAND, IDYES, 0);
    }
    return false;
  });
  if (result == nullptr) return L"<no box titled " + expected_box_title + L">";
  const std::wstring text = box_text(result);
  driver.answer(result, IDOK);
  return text;
}

}  // namespace gui_testing
