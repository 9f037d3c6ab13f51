#pragma once
// The names a recovery gives its outputs.

#include <filesystem>
#include <string_view>

namespace dadadev::detail {

using NativeString = std::filesystem::path::string_type;

/// The suffix Krel appended, in the host's native characters.
[[nodiscard]] NativeString native_suffix(std::string_view suffix_utf8);

/// True when `name` ends with `suffix`, letter case aside (ASCII letters).
[[nodiscard]] bool ends_with_suffix(const NativeString& name, const NativeString& suffix);

/// Where the extension of a file name starts: its last dot, when at least one
/// character other than a dot stands before it; else the name's length.
[[nodiscard]] std::size_t extension_start(const NativeString& name);

/// The names for an encrypted file `name` in `directory`.
struct OutputNames {
  std::filesystem::path file_path;            ///< the encrypted file
  std::filesystem::path file_path_decrypted;  ///< name without the suffix
  std::filesystem::path partial_path;         ///< file_path_decrypted + ".partial-decrypted"
  std::filesystem::path copy_path;            ///< stem + ".already_cleartext" + extension
  NativeString extension;                     ///< of file_path_decrypted, dot included; may be empty
};

[[nodiscard]] OutputNames output_names(const std::filesystem::path& directory, const NativeString& name,
                                       std::size_t suffix_length);

/// The same with the outputs in `output_directory` (the encrypted file stays
/// in `directory`).
[[nodiscard]] OutputNames output_names(const std::filesystem::path& directory, const NativeString& name,
                                       std::size_t suffix_length, const std::filesystem::path& output_directory);

/// The names alone of the outputs of an encrypted file `name`, in the order
/// decrypted, partial, copy.
struct OutputFileNames {
  NativeString decrypted;
  NativeString partial;
  NativeString copy;
};
[[nodiscard]] OutputFileNames output_file_names(const NativeString& name, std::size_t suffix_length);

/// output_names() for output names made already by output_file_names().
[[nodiscard]] OutputNames output_names(const std::filesystem::path& directory, const NativeString& name,
                                       const OutputFileNames& files, const std::filesystem::path& output_directory);

}  // namespace dadadev::detail
