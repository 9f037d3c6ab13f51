#include "directory_listing.hpp"

#include <windows.h>

#include <string_view>

#include "dadadev/path_text.hpp"
#include "os_error.hpp"

namespace dadadev::detail {

static_assert(kFileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY);
static_assert(kFileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
namespace {

// The decision agrees with the system's own test of a (real, nonzero) reparse tag.
constexpr bool agrees_with_the_system(DWORD tag) {
  return enters_reparse_folder(tag) == (IsReparseTagNameSurrogate(tag) == 0);
}

}  // namespace

static_assert(agrees_with_the_system(IO_REPARSE_TAG_SYMLINK) && agrees_with_the_system(IO_REPARSE_TAG_MOUNT_POINT));
static_assert(agrees_with_the_system(0x9000001A) && agrees_with_the_system(0x80000021));  // cloud, OneDrive
static_assert(agrees_with_the_system(kReparseTagNameSurrogate) && agrees_with_the_system(~kReparseTagNameSurrogate));

DirectoryListing list_directory(const std::filesystem::path& folder) {
  DirectoryListing listing;
  // FindFirstFileEx gives each entry's attributes and reparse tag with its
  // name: no extra call per entry.
  WIN32_FIND_DATAW data;
  const std::filesystem::path pattern = folder / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    listing.error = last_os_error();
    return listing;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // dwReserved0 holds the reparse tag only when the entry is a reparse point.
    const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    listing.entries.push_back({std::wstring(name), windows_entry_kind(data.dwFileAttributes, tag)});
  } while (FindNextFileW(find, &data));
  const std::error_code code = last_os_error();
  FindClose(find);
  if (code.value() != ERROR_NO_MORE_FILES) listing.error = code;
  return listing;
}

std::optional<std::uint64_t> plain_file_size(const std::filesystem::path& path) {
  // FindFirstFileEx on the path itself gives its attributes, its size and a
  // reparse point's tag in one call. Files that are reparse points but name
  // no other entry (cloud placeholders, deduplicated files) are plain files.
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return std::nullopt;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !enters_reparse_folder(data.dwReserved0))
    return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<EntryKind> entry_kind_at(const std::filesystem::path& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const std::error_code error = last_os_error();
    if (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::system_error(error, path_to_utf8(path));
  }
  FindClose(find);
  const DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
  return windows_entry_kind(data.dwFileAttributes, tag);
}

std::wstring name_key(std::wstring name) {
  // The system's own upper-casing, as NTFS compares names; no locale.
  if (!name.empty()) CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
  return name;
}

}  // namespace dadadev::detail
