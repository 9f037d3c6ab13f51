#include "run_fixture.hpp"

#include <gtest/gtest.h>

namespace gui_testing {

namespace fs = std::filesystem;

Infection::Infection(const fs::path& root, const std::wstring& start_name, const std::wstring& pair_name) {
  start = root / start_name;
  fs::create_directories(start);
  const fs::path pair_dir = root / L"backup";
  fs::create_directories(pair_dir);
  cleartext = pair_dir / pair_name;
  encrypted = pair_dir / (pair_name + L".Krel");
  krelgen::write_file(cleartext, krelgen::text_bytes(1, 5000));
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

std::wstring save_log_through_dialog(const WindowDriver& driver, const fs::path& path,
                                     const std::wstring& expected_box_title) {
  driver.click(driver.control(L"Save Log..."));
  const HWND dialog = driver.wait_for_box(L"Save log to file");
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
