#include <windows.h>

#include <system_error>

#include "open_folder.hpp"
#include "os_error.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

// Shared for reading and writing, not for deleting: while it is open the
// folder cannot be renamed or removed, nor can any folder above it.
HANDLE open_handle(const fs::path& path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

bool attributes_of(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info) {
  return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info) != 0;
}

}  // namespace

FolderRef OpenFolder::open(const fs::path& path) {
  const HANDLE handle = open_handle(path, 0);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(last_os_error());
  std::shared_ptr<OpenFolder> folder(new OpenFolder);
  folder->handle_ = handle;
  folder->path_ = path;
  return folder;
}

FolderRef OpenFolder::open_in(const FolderRef& parent, const fs::path::string_type& name) {
  const fs::path path = parent->path_of(name);
  // The reparse point itself, not where it leads: judged below.
  const HANDLE handle = open_handle(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) throw std::system_error(last_os_error());
  std::shared_ptr<OpenFolder> folder(new OpenFolder);
  folder->handle_ = handle;
  folder->path_ = path;
  folder->parent_ = parent;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!attributes_of(handle, info)) throw std::system_error(last_os_error());
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::system_error(std::make_error_code(std::errc::not_a_directory));
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !enters_reparse_folder(info.ReparseTag))
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  return folder;
}

FolderRef OpenFolder::make_in(const FolderRef& parent, const fs::path::string_type& name) {
  if (!CreateDirectoryW(parent->path_of(name).c_str(), nullptr)) {
    const std::error_code error = last_os_error();
    if (error.value() != ERROR_ALREADY_EXISTS) throw std::system_error(error);
  }
  return open_in(parent, name);
}

OpenFolder::~OpenFolder() {
  if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

fs::path OpenFolder::path_of(const fs::path::string_type& name) const { return path_ / name; }

std::optional<EntryStatus> entry_status(const OpenFolder& folder, const fs::path::string_type& name) {
  const HANDLE handle = CreateFileW(folder.path_of(name).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool known = GetFileInformationByHandle(handle, &info) && attributes_of(handle, tag);
  CloseHandle(handle);
  if (!known) return std::nullopt;
  EntryStatus status;
  const bool surrogate =
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !enters_reparse_folder(tag.ReparseTag);
  status.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 && !surrogate;
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return status;
}

DirectoryListing list_open_folder(const OpenFolder& folder) { return list_directory(folder.path()); }

}  // namespace dadadev::detail
