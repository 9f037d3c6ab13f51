#pragma once
// One folder's entries as the file system lists them: shared by the tree walk
// and the catalogue search.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace dadadev::detail {

/// What an entry is to a walk.
enum class EntryKind {
  folder,         ///< a folder to enter
  folder_link,    ///< a link, or on Windows a name surrogate (symbolic link,
                  ///< junction, mount point), to a folder: never entered, not a file either
  file,           ///< anything else (regular files, links to them, dangling
                  ///< links, FIFOs, devices): handled as a file by the walk
};

struct DirectoryEntry {
  std::filesystem::path::string_type name;  ///< the entry's name alone, as the system spells it
  EntryKind kind;
};

struct DirectoryListing {
  /// In the order the file system gives them, "." and ".." left out.
  std::vector<DirectoryEntry> entries;
  /// The system's error when the folder could not be opened or its listing
  /// broke off (the entries read until then are kept); empty otherwise.
  std::error_code error;
};

/// Lists `folder` (followed when it is itself a link). Never throws but for
/// memory. POSIX: each entry's kind comes from d_type; an entry of unknown
/// type is looked at with lstat, and a link with stat, to tell a link to a
/// folder from anything else. Windows: FindFirstFileExW with the attributes
/// and reparse tag of each entry (see windows_entry_kind).
[[nodiscard]] DirectoryListing list_directory(const std::filesystem::path& folder);

/// The size of `path` when it is a regular file and not a link (nor, on
/// Windows, a name surrogate); nothing for anything else or when the system
/// cannot tell. One call to the system on POSIX (lstat).
[[nodiscard]] std::optional<std::uint64_t> plain_file_size(const std::filesystem::path& path);

/// What stands at `path`, as a listing of its folder would say (a link
/// judged itself, never followed into); nothing when no entry is there.
/// Throws std::system_error when the system cannot tell.
[[nodiscard]] std::optional<EntryKind> entry_kind_at(const std::filesystem::path& path);

/// The form in which the file system compares names: the name itself on
/// POSIX, upper-cased on Windows, whose file systems take "Report.DOCX" and
/// "report.docx" for one name.
[[nodiscard]] std::filesystem::path::string_type name_key(std::filesystem::path::string_type name);

// --- Windows reparse points, decided on any host ----------------------------

/// The name-surrogate bit of a reparse tag (IsReparseTagNameSurrogate):
/// symbolic links, junctions, mount points and WSL links name another entry.
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

/// Whether a folder that is a reparse point with `tag` is walked into: every
/// reparse point but the name surrogates, which lead elsewhere (and may loop).
/// Cloud-sync placeholders (OneDrive Files On-Demand), deduplicated, tiered
/// (HSM), compressed (WOF) and projected (ProjFS) folders hold their own
/// files and are walked; Documents, Desktop and Pictures often live in them.
/// Tag 0 is reserved and never a reparse point's: it means the system did
/// not report the tag (wine does so for every Unix link to a folder), so
/// nothing is known of where the folder leads and it is not entered.
[[nodiscard]] constexpr bool enters_reparse_folder(std::uint32_t tag) noexcept {
  return tag != 0 && (tag & kReparseTagNameSurrogate) == 0;
}

/// FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_REPARSE_POINT, for the
/// function below on any host.
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

/// The kind of a Windows listing entry from its attributes and, when it is a
/// reparse point, its tag (WIN32_FIND_DATAW::dwReserved0). A reparse point
/// that is not a folder (a link to a file) is a file, as any other.
[[nodiscard]] constexpr EntryKind windows_entry_kind(std::uint32_t attributes, std::uint32_t reparse_tag) noexcept {
  if ((attributes & kFileAttributeDirectory) == 0) return EntryKind::file;
  if ((attributes & kFileAttributeReparsePoint) != 0 && !enters_reparse_folder(reparse_tag))
    return EntryKind::folder_link;
  return EntryKind::folder;
}

}  // namespace dadadev::detail
