#include "tree_listing.hpp"

#include <optional>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "directory_listing.hpp"
#include "open_folder.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

// The size of the file `name` in `folder`, as a plain look at the entry and
// as its link followed: the steps of a run read one or the other.
ListedSize size_at(const OpenFolder& folder, const fs::path::string_type& name) {
  ListedSize size;
#ifdef _WIN32
  const fs::path path = folder.path_of(name);
  std::error_code error;
  const std::uintmax_t followed = fs::file_size(path, error);
  if (!error) {
    size.bytes = followed;
    size.regular = true;
  }
  if (const std::optional<std::uint64_t> plain = plain_file_size(path)) {
    size.bytes = *plain;
    size.plain = true;
  }
#else
  struct stat entry {};
  if (::fstatat(folder.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return size;
  const bool link = S_ISLNK(entry.st_mode);
  if (link && ::fstatat(folder.fd(), name.c_str(), &entry, 0) != 0) return size;
  if (!S_ISREG(entry.st_mode)) return size;
  size.bytes = static_cast<std::uint64_t>(entry.st_size);
  size.regular = true;
  size.plain = !link;
#endif
  return size;
}

}  // namespace

TreeListing TreeListing::list(const fs::path& start, Filter filter, const std::function<bool()>& each_file) {
  TreeListing listing;
  listing.start_ = start;
  listing.ending_ = std::move(filter.ending);
  // Folders still to list, the next on top, as walk_open_tree takes them.
  struct Pending {
    FolderRef parent;  ///< none for the start
    NativeString name;
    std::uint32_t parent_index = kNoParent;
  };
  std::vector<Pending> pending;
  pending.push_back({nullptr, {}, kNoParent});
  std::vector<const DirectoryEntry*> subdirs;
  while (!pending.empty() && listing.complete_) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    Folder record;
    record.parent = next.parent_index;
    FolderRef folder;
    try {
      folder = next.parent ? OpenFolder::open_in(next.parent, next.name) : OpenFolder::open(start);
      record.path = folder->path().native();
    } catch (const std::system_error& error) {
      record.path = next.parent ? next.parent->path_of(next.name).native() : start.native();
      record.error = error.code();
    }
    if (next.parent) record.name_at = record.path.size() - next.name.size();
    next.parent.reset();
    subdirs.clear();
    DirectoryListing entries;
    if (folder) entries = list_open_folder(*folder);
    if (entries.error) {
      record.error = entries.error;
    } else {
      for (const DirectoryEntry& entry : entries.entries) {
        if (entry.kind == EntryKind::folder) {
          subdirs.push_back(&entry);
        } else if (entry.kind == EntryKind::file) {
          ++listing.files_met_;
          if (each_file && !each_file()) {
            listing.complete_ = false;
            break;
          }
          if (!filter.keep(entry.name)) continue;
          record.names += entry.name;
          record.names += NativeString::value_type{};
          record.sizes.push_back(size_at(*folder, entry.name));
        }
      }
    }
    record.names.shrink_to_fit();
    record.sizes.shrink_to_fit();
    const auto index = static_cast<std::uint32_t>(listing.folders_.size());
    listing.folders_.push_back(std::move(record));
    if (listing.complete_)
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back({folder, (*it)->name, index});
  }

  // Only the folders that lead to a kept file or to a folder that cannot
  // be listed are walked again.
  std::vector<Folder>& folders = listing.folders_;
  std::vector<bool> needed(folders.size());
  for (std::size_t i = folders.size(); i-- > 0;) {
    needed[i] = needed[i] || !folders[i].sizes.empty() || folders[i].error;
    if (needed[i] && folders[i].parent != kNoParent) needed[folders[i].parent] = true;
  }
  std::vector<std::uint32_t> moved_to(folders.size(), kNoParent);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!needed[i]) continue;
    moved_to[i] = static_cast<std::uint32_t>(kept);
    if (folders[i].parent != kNoParent) folders[i].parent = moved_to[folders[i].parent];
    if (kept != i) folders[kept] = std::move(folders[i]);
    ++kept;
  }
  folders.resize(kept);
  folders.shrink_to_fit();
  return listing;
}

void TreeListing::forget_files(std::size_t index) {
  Folder& folder = folders_.at(index);
  NativeString().swap(folder.names);
  std::vector<ListedSize>().swap(folder.sizes);
}

}  // namespace dadadev::detail
