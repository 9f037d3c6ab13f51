// The search for encrypted copies of the catalogue's stock files.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "dadadev/ascii.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"
#include "derive_internal.hpp"
#include "detector_internal.hpp"
#include "directory_listing.hpp"
#include "input_file.hpp"
#include "log_forwarder.hpp"
#include "os_error.hpp"
#include "text.hpp"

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
  detail::DirectoryListing listing = detail::list_directory(folder);
  if (listing.error) return missing_or_throw(listing.error, folder);
  std::vector<NativeString> names;
  names.reserve(listing.entries.size());
  for (detail::DirectoryEntry& entry : listing.entries) names.push_back(std::move(entry.name));
  return names;
}

bool ends_with_krel(const NativeString& name) { return ends_with_ascii_nocase(name, std::string_view(".krel")); }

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
      // One handle serves the judgement and the reading: what is read is
      // what was judged, and only a regular file is ever read.
      std::optional<detail::InputFile> file;
      bool encrypted = false;
      try {
        file.emplace(copy, detail::InputFile::Kind::regular_only);
        encrypted =
            detail::judge_encrypted(*file, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ, expected_extension);
      } catch (const std::system_error& error) {
        // A FIFO or a device under a copy's name (perhaps through a link) is
        // never read: reported, and the next name is examined.
        if (detail::is_not_regular(error.code()) && error.code() != detail::InputError::is_a_folder) {
          log_could_not_read(copy, detail::error_text(error.code()));
          continue;
        }
        // A copy that went away ends this stock file's trial; any other
        // failure (a refused access above all) is the caller's to report.
        if (is_not_found(error.code())) return std::nullopt;
        throw std::system_error(error.code(), path_to_utf8(copy));
      }
      if (!encrypted) continue;
      if (std::optional<KeystreamResult> result = prove(*file, copy, name.substr(known_name.size()))) return result;
    }
    return std::nullopt;
  }

 private:
  void log_could_not_read(const fs::path& copy, std::string_view reason) const {
    log_msg_(detail::concat("Could not read ", path_to_log(copy), ": ", escape_for_log(reason)));
  }

  // Reads the judged copy again from its start through the same handle.
  std::optional<KeystreamResult> prove(detail::InputFile& file, const fs::path& copy, const NativeString& suffix) {
    const std::string copy_text = path_to_log(copy);
    try {
      file.rewind();
      const std::string bytes = detail::read_rest(file, kLargestCopy);
      log_msg_(detail::concat("Found encrypted file: ", copy_text, " (", version_key_, ")"));
      const ByteView encrypted(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      std::optional<Keystream> keystream =
          detail::_derive_keystream(known_.content, encrypted, path_to_log(known_path_), copy_text, log_msg_);
      if (!keystream || keystream->empty()) return std::nullopt;
      KeystreamResult result;
      result.keystream = std::move(keystream);
      result.suffix = path_to_utf8(fs::path(suffix));
      return result;
    } catch (const std::system_error& error) {
      log_could_not_read(copy, detail::error_text(error.code()));
    } catch (const std::length_error&) {
      log_could_not_read(copy, detail::concat("the file is larger than ", std::to_string(kLargestCopy >> 20),
                                              " MiB, far larger than the known file"));
    } catch (const std::exception& error) {
      log_could_not_read(copy, error.what());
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
