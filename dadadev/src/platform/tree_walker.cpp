#include "tree_walker.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "directory_listing.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

void walk_tree(const fs::path& start, const TreeVisit& visit, const UnlistedDirectory& unlisted) {
  walk_open_tree(
      start, [&visit](const FolderRef& folder, const fs::path& name) { return visit(folder->path(), name); },
      unlisted);
}

void walk_open_tree(const fs::path& start, const OpenTreeVisit& visit, const UnlistedDirectory& unlisted) {
  // Directories still to walk, the next on top; children are pushed in
  // reverse so that they come off in listing order, each subtree finished
  // before its next sibling. Each holds its parent open until it is opened.
  struct Pending {
    FolderRef parent;  ///< none for the start
    fs::path::string_type name;
  };
  std::vector<Pending> pending;
  pending.push_back({nullptr, {}});
  std::vector<const DirectoryEntry*> subdirs;
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    FolderRef folder;
    try {
      folder = next.parent ? OpenFolder::open_in(next.parent, next.name) : OpenFolder::open(start);
    } catch (const std::system_error& error) {
      if (unlisted) unlisted(next.parent ? next.parent->path_of(next.name) : start, error.code());
      continue;
    }
    next.parent.reset();
    const DirectoryListing listing = list_open_folder(*folder);
    if (listing.error) {
      if (unlisted) unlisted(folder->path(), listing.error);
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
          if (!visit(folder, fs::path(entry.name))) return;
          break;
      }
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back({folder, (*it)->name});
  }
}

namespace {

// `spent`, when given, is `listing` itself, its folders' files forgotten as
// they are visited.
void walk_listing(const TreeListing& listing, TreeListing* spent, const OpenTreeVisit& visit,
                  const UnlistedDirectory& unlisted) {
  // The folders open on the way to the one walked: at most one per level.
  struct Held {
    std::uint32_t index;
    FolderRef folder;
  };
  std::vector<Held> chain;
  const std::vector<TreeListing::Folder>& folders = listing.folders();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const TreeListing::Folder& listed = folders[i];
    FolderRef folder;
    try {
      if (listed.parent == TreeListing::kNoParent) {
        chain.clear();
        folder = OpenFolder::open(listing.start());
      } else {
        // Each folder follows its parent and the parent's earlier subtrees:
        // the parent is on the chain unless it could not be opened.
        auto parent = std::find_if(chain.rbegin(), chain.rend(),
                                   [&listed](const Held& held) { return held.index == listed.parent; });
        if (parent == chain.rend()) continue;
        chain.erase(parent.base(), chain.end());
        folder = OpenFolder::open_in(chain.back().folder, listed.name());
      }
    } catch (const std::system_error& error) {
      if (unlisted) unlisted(fs::path(listed.path), error.code());
      continue;
    }
    if (listed.error) {
      if (unlisted) unlisted(folder->path(), listed.error);
      continue;
    }
    chain.push_back({static_cast<std::uint32_t>(i), folder});
    fs::path name;
    const bool go_on = listed.each_file([&](std::basic_string_view<fs::path::value_type> file, const ListedSize&) {
      name = fs::path(file);
      return visit(folder, name);
    });
    if (!go_on) return;
    if (spent) spent->forget_files(i);
  }
}

}  // namespace

void walk_listed_tree(const TreeListing& listing, const OpenTreeVisit& visit, const UnlistedDirectory& unlisted) {
  walk_listing(listing, nullptr, visit, unlisted);
}

void walk_listed_tree(TreeListing&& listing, const OpenTreeVisit& visit, const UnlistedDirectory& unlisted) {
  walk_listing(listing, &listing, visit, unlisted);
}

}  // namespace dadadev::detail
