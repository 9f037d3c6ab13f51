#pragma once
// Infected trees for runs through the window, and the user's steps of a run.

#include <filesystem>
#include <string>
#include <vector>

#include "krel_model.hpp"
#include "test_helpers.hpp"
#include "window_driver.hpp"

namespace gui_testing {

/// A generated infection: the start folder with encrypted files in nested
/// folders, and a known pair beside it (of `pair_size` bytes: its keystream
/// covers files as long).
struct Infection {
  explicit Infection(const std::filesystem::path& root, const std::wstring& start_name = L"infected",
                     const std::wstring& pair_name = L"known.txt", std::size_t pair_size = 5000);

  krelgen::KrelModel model{2026};
  std::filesystem::path start;      ///< the folder to walk
  std::filesystem::path cleartext;  ///< the known pair, outside the start folder
  std::filesystem::path encrypted;
  /// Encrypted files below `start`, with the content each must decrypt to.
  struct File {
    std::filesystem::path encrypted;
    std::filesystem::path decrypted;
    dadadev::Bytes original;
  };
  std::vector<File> files;

  void add(const std::filesystem::path& relative_encrypted, const std::filesystem::path& relative_decrypted,
           dadadev::Bytes original);

  /// The encrypted content of `file`, as it was written.
  [[nodiscard]] dadadev::Bytes encrypted_content(const File& file) const;
};

/// An infection whose walk takes a while: `count` files of `size` bytes in
/// the start folder itself (the walk handles them before the subfolders),
/// and a pair as long as they are.
[[nodiscard]] Infection large_infection(const std::filesystem::path& root, int count, std::size_t size);

/// The temporary files outputs are written through, anywhere below `root`.
[[nodiscard]] std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& root);

/// After a run that was stopped: every file below the start folder is an
/// encrypted file, unchanged, or the complete output of one; no temporary
/// file is left. Returns the number of outputs.
::testing::AssertionResult only_complete_outputs(const Infection& infection, std::size_t& outputs);

/// Selects the custom pair source and waits for its widgets.
void use_custom_pair(const WindowDriver& driver);
/// Presses "Start Decryption" and answers the disclaimer with `answer`.
void start_and_answer_disclaimer(const WindowDriver& driver, int answer = IDYES);

/// Saves the log through "Save Log..." and its dialog as `path`; returns
/// the text of the box that follows (or a description of what went wrong).
std::wstring save_log_through_dialog(const WindowDriver& driver, const std::filesystem::path& path,
                                     const std::wstring& expected_box_title = L"Log saved");

/// The same through any button whose save dialog is titled `dialog_title`.
std::wstring save_through_dialog(const WindowDriver& driver, const std::wstring& button,
                                 const std::wstring& dialog_title, const std::filesystem::path& path,
                                 const std::wstring& expected_box_title);

/// Presses the start button, answers the disclaimer with Yes, and returns
/// the box titled `title` that ends the run (nullptr when none shows).
HWND run_to_box(const WindowDriver& driver, const std::wstring& title);

/// Chooses a radio button by its caption and waits until `field` follows it.
void choose(const WindowDriver& driver, const std::wstring& caption, HWND field);

}  // namespace gui_testing
