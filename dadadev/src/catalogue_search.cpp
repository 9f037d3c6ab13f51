// The search for encrypted copies of the catalogue's stock files.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dadadev/catalogue.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "derive_internal.hpp"
#include "input_file.hpp"
#include "log_forwarder.hpp"
#include "os_error.hpp"
#include "text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>

#include <cerrno>
#endif

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using NativeString = fs::path::string_type;

// The encrypted copy of a stock file has the stock file's size; anything far
// larger cannot be proved and is not worth holding in memory.
constexpr std::uint64_t kLargestCopy = 64u << 20;

bool is_not_found(const std::error_code& code) { return code == std::errc::no_such_file_or_directory; }

[[noreturn]] void throw_os_error(const std::error_code& code, const fs::path& folder) {
  // what() reads "{folder}: {the system's description}".
  throw std::system_error(code, path_to_utf8(folder));
}

// A listing that failed: a missing folder is no error for the search, a file
// in the folder's place is (systems report that case with various codes).
std::optional<std::vector<NativeString>> missing_or_throw(const std::error_code& code, const fs::path& folder) {
  std::error_code ignored;
  const fs::file_status status = fs::status(folder, ignored);
  if (fs::exists(status) && !fs::is_directory(status))
    throw_os_error(std::make_error_code(std::errc::not_a_directory), folder);
  if (!is_not_found(code)) throw_os_error(code, folder);
  if (fs::is_directory(status)) return std::vector<NativeString>{};  // empty, as some systems report it
  return std::nullopt;
}

// Every name in `folder`, files and folders alike, in the order the file
// system gives them; nullopt when the folder does not exist.
std::optional<std::vector<NativeString>> list_names(const fs::path& folder) {
  std::vector<NativeString> names;
#ifdef _WIN32
  WIN32_FIND_DATAW data;
  const fs::path pattern = folder / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return missing_or_throw(detail::last_os_error(), folder);
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (FindNextFileW(find, &data));
  const std::error_code code = detail::last_os_error();
  FindClose(find);
  if (code.value() != ERROR_NO_MORE_FILES) throw_os_error(code, folder);
#else
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return missing_or_throw(detail::last_os_error(), folder);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw_os_error(std::error_code(error, std::generic_category()), folder);
#endif
  return names;
}

bool ends_with_krel(const NativeString& name) {
  constexpr std::string_view ending = ".krel";
  if (name.size() < ending.size()) return false;
  const std::size_t start = name.size() - ending.size();
  for (std::size_t i = 0; i < ending.size(); ++i) {
    auto c = name[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<decltype(c)>(c - 'A' + 'a');
    if (c != static_cast<decltype(c)>(ending[i])) return false;
  }
  return true;
}

// The extension the detector expects: the name's end from its last dot on.
std::string extension_of(std::string_view windows_path) {
  const std::size_t name_start = windows_path.rfind('\\') + 1;  // npos + 1 == 0
  const std::size_t dot = windows_path.rfind('.');
  if (dot == std::string_view::npos || dot < name_start) return {};
  return std::string(windows_path.substr(dot));
}

// What trying one stock file gives: a proved keystream, or nothing.
class KnownFileTrial {
 public:
  KnownFileTrial(const KnownCleartext& known, std::string_view version_key, const fs::path& known_path,
                 const detail::LogForwarder& log_msg)
      : known_(known), version_key_(version_key), known_path_(known_path), log_msg_(log_msg) {}

  std::optional<KeystreamResult> run() {
    const fs::path folder = known_path_.parent_path();
    const NativeString known_name = known_path_.filename().native();
    if (folder.empty() || known_name.empty()) return std::nullopt;  // not a path of this host
    const std::optional<std::vector<NativeString>> names = list_names(folder);
    if (!names) return std::nullopt;
    const std::string expected_extension = extension_of(known_.path);
    for (const NativeString& name : *names) {
      if (!name.starts_with(known_name) || !ends_with_krel(name)) continue;
      const fs::path copy = folder / name;
      std::error_code ignored;
      if (!fs::exists(copy, ignored)) continue;
      bool encrypted = false;
      try {
        encrypted = is_encrypted(copy, 7.0, 512, expected_extension);
      } catch (const std::system_error& error) {
        // A copy that went away ends this stock file's trial; any other
        // failure (a refused access above all) is the caller's to report.
        if (is_not_found(error.code())) return std::nullopt;
        throw std::system_error(error.code(), path_to_utf8(copy));
      }
      if (!encrypted) continue;
      if (std::optional<KeystreamResult> result = prove(copy, name.substr(known_name.size()))) return result;
    }
    return std::nullopt;
  }

 private:
  std::optional<KeystreamResult> prove(const fs::path& copy, const NativeString& suffix) {
    const std::string copy_text = path_to_utf8(copy);
    try {
      const std::string bytes = detail::read_small_file(copy, kLargestCopy);
      log_msg_(detail::concat("Found encrypted file: ", copy_text, " (", version_key_, ")"));
      const ByteView encrypted(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      std::optional<Keystream> keystream =
          detail::_derive_keystream(known_.content, encrypted, path_to_utf8(known_path_), copy_text, log_msg_);
      if (!keystream || keystream->empty()) return std::nullopt;
      KeystreamResult result;
      result.keystream = std::move(keystream);
      result.suffix = path_to_utf8(fs::path(suffix));
      return result;
    } catch (const std::system_error& error) {
      log_msg_(detail::concat("Could not read ", copy_text, ": ", detail::error_text(error.code())));
    } catch (const std::length_error&) {
      log_msg_(detail::concat("Could not read ", copy_text, ": the file is larger than ",
                              std::to_string(kLargestCopy >> 20), " MiB, far larger than the known file"));
    } catch (const std::exception& error) {
      log_msg_(detail::concat("Could not read ", copy_text, ": ", error.what()));
    }
    return std::nullopt;
  }

  const KnownCleartext& known_;
  std::string_view version_key_;
  const fs::path& known_path_;
  const detail::LogForwarder& log_msg_;
};

}  // namespace

KeystreamResult get_keystream_and_suffix(Catalogue known_cleartexts, const LogCallback& log_callback,
                                         const fs::path& windows_root) {
  const detail::LogForwarder log_msg(log_callback);
  for (const CatalogueVersion& version : known_cleartexts) {
    for (const KnownCleartext& known : version.entries) {
      if (!known.has_content()) continue;
      const fs::path known_path = located_path(known.path, windows_root);
      if (std::optional<KeystreamResult> result = KnownFileTrial(known, version.key, known_path, log_msg).run())
        return std::move(*result);
    }
  }
  return {};
}

}  // namespace dadadev
