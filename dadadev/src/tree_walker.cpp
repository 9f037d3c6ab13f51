#include "tree_walker.hpp"

#include <utility>
#include <vector>

#include "directory_listing.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

void walk_tree(const fs::path& start, const TreeVisit& visit, const UnlistedDirectory& unlisted) {
  // Directories still to walk, the next on top; children are pushed in
  // reverse so that they come off in listing order, each subtree finished
  // before its next sibling.
  std::vector<fs::path> pending{start};
  std::vector<const DirectoryEntry*> subdirs;
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    const DirectoryListing listing = list_directory(directory);
    if (listing.error) {
      if (unlisted) unlisted(directory, listing.error);
      continue;
    }
    subdirs.clear();
    for (const DirectoryEntry& entry : listing.entries) {
      switch (entry.kind) {
        case EntryKind::folder:
          subdirs.push_back(&entry);
          break;
        case EntryKind::folder_link:
          break;
        case EntryKind::file:
          if (!visit(directory, fs::path(entry.name))) return;
          break;
      }
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(directory / (*it)->name);
  }
}

}  // namespace dadadev::detail
