#include "output_names.hpp"

#include "dadadev/ascii.hpp"
#include "dadadev/path_text.hpp"

namespace dadadev::detail {

namespace {

NativeString native(std::string_view ascii) { return NativeString(ascii.begin(), ascii.end()); }

// `folder / name` for a plain name, built as one string: a walk makes four
// such paths a file, and appending to a copy of the folder's path costs
// several allocations more.
std::filesystem::path joined(const std::filesystem::path& folder, const NativeString& name) {
  NativeString text = folder.native();
  const auto separator = [](auto c) { return c == '/' || c == std::filesystem::path::preferred_separator; };
  if (!text.empty() && !separator(text.back())) {
    if (!folder.has_filename()) return folder / name;  // "C:" and the like: the operator's own rule
    text += std::filesystem::path::preferred_separator;
  }
  text += name;
  return std::filesystem::path(std::move(text));
}

}  // namespace

NativeString native_suffix(std::string_view suffix_utf8) { return path_from_utf8(suffix_utf8).native(); }

bool ends_with_suffix(const NativeString& name, const NativeString& suffix) {
  return ends_with_ascii_nocase(name, suffix);
}

std::size_t extension_start(const NativeString& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == NativeString::npos) return name.size();
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return dot;
  return name.size();  // only dots before it: ".profile" has no extension
}

OutputFileNames output_file_names(const NativeString& name, std::size_t suffix_length) {
  OutputFileNames names;
  names.decrypted = name.substr(0, name.size() - suffix_length);
  names.partial = names.decrypted + native(".partial-decrypted");
  const std::size_t dot = extension_start(names.decrypted);
  names.copy = names.decrypted.substr(0, dot) + native(".already_cleartext") + names.decrypted.substr(dot);
  return names;
}

OutputNames output_names(const std::filesystem::path& directory, const NativeString& name, std::size_t suffix_length) {
  return output_names(directory, name, suffix_length, directory);
}

OutputNames output_names(const std::filesystem::path& directory, const NativeString& name, std::size_t suffix_length,
                         const std::filesystem::path& output_directory) {
  return output_names(directory, name, output_file_names(name, suffix_length), output_directory);
}

OutputNames output_names(const std::filesystem::path& directory, const NativeString& name,
                         const OutputFileNames& files, const std::filesystem::path& output_directory) {
  OutputNames names;
  names.file_path = joined(directory, name);
  names.extension = files.decrypted.substr(extension_start(files.decrypted));
  names.file_path_decrypted = joined(output_directory, files.decrypted);
  names.partial_path = joined(output_directory, files.partial);
  names.copy_path = joined(output_directory, files.copy);
  return names;
}

}  // namespace dadadev::detail
