#pragma once
// The built-in catalogue of stock Windows files and the search for their
// encrypted copies on an infected machine.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/log.hpp"

namespace dadadev {

/// One stock file: where Windows keeps it and its exact content.
struct KnownCleartext {
  std::string_view path;  ///< absolute Windows path, drive C, backslashes
  std::uint64_t size;     ///< size of the stock file in bytes
  ByteView content;       ///< empty when this build does not carry the file

  [[nodiscard]] bool has_content() const noexcept { return !content.empty(); }
};

/// The stock files of one Windows version, in the order they are tried.
struct CatalogueVersion {
  std::string_view key;  ///< "win11", "win10"
  std::span<const KnownCleartext> entries;
};

/// Versions in the order they are tried.
using Catalogue = std::span<const CatalogueVersion>;

/// The catalogue of this build: "win11" (4 entries), then "win10" (3). Paths
/// and sizes are always there; contents only when the build was given them
/// (CMake option DADADEV_CATALOGUE_DIR).
extern const Catalogue KNOW_CLEARTEXTS;

/// Searches the folders of the catalogue's files for their encrypted copies
/// (NAME followed by a suffix ending in ".krel", any letter case) and returns
/// the keystream of the first copy that is proved, with the suffix read off
/// its name. Entries without content are passed over.
///
/// `windows_root` is the folder that stands for "C:\": a mounted copy of the
/// system drive. Empty means the catalogue's paths as they stand, which only
/// a Windows host has. Messages name the paths actually examined.
///
/// A folder that does not exist is passed over. A failure to list a folder or
/// to judge a copy for any other reason ends the search with
/// std::system_error (test `code() == std::errc::permission_denied` for a
/// refused access); a copy that cannot be read or proved is logged and the
/// search goes on.
[[nodiscard]] KeystreamResult get_keystream_and_suffix(Catalogue known_cleartexts,
                                                       const LogCallback& log_callback = {},
                                                       const std::filesystem::path& windows_root = {});

/// Where `entry_path` (a catalogue path) lies below `windows_root`; the path
/// itself, in native form, when the root is empty.
[[nodiscard]] std::filesystem::path located_path(std::string_view entry_path,
                                                 const std::filesystem::path& windows_root);

/// The catalogue's display label of a version key: "Windows 10", "Windows 11".
[[nodiscard]] std::string_view version_label(std::string_view key);

/// The lines a front end logs when a search proved nothing: for "win10" and
/// then "win11", each entry in stored order, "Encrypted version (.Krel/.krel)
/// of the {label} known plain text file: {path} not found", {path} being the
/// path examined (see `located_path`). Entries without content were not
/// searched for and are left to `missing_content_note`.
[[nodiscard]] std::vector<std::string> not_found_report(Catalogue catalogue,
                                                        const std::filesystem::path& windows_root = {});

/// A plain statement, for a front end to show after a search, of the entries
/// this build could not search for because it carries no content for them,
/// and how to supply them. Empty when every entry has its content.
[[nodiscard]] std::string missing_content_note(Catalogue catalogue);

}  // namespace dadadev
