#include "tree_walker.hpp"

#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

struct Listing {
  std::vector<fs::path> files;    // entry names
  std::vector<fs::path> subdirs;  // entry names
};

#ifdef _WIN32

// FindFirstFileEx gives each entry's attributes with its name: no extra call
// per entry, and reparse points (junctions, links) show as such.
bool list_directory(const fs::path& directory, Listing& listing) {
  WIN32_FIND_DATAW data;
  const fs::path pattern = directory / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool complete = true;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = data.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) listing.subdirs.emplace_back(name);
    } else {
      listing.files.emplace_back(name);
    }
  } while (FindNextFileW(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) complete = false;
  FindClose(find);
  return complete;
}

#else

bool list_directory(const fs::path& directory, Listing& listing) {
  std::error_code error;
  fs::directory_iterator it(directory, error);
  if (error) return false;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    const fs::directory_entry& entry = *it;
    std::error_code ignored;
    if (entry.is_symlink(ignored)) {
      // A link to a directory is never entered, nor handled as a file.
      if (!entry.is_directory(ignored)) listing.files.push_back(entry.path().filename());
    } else if (entry.is_directory(ignored)) {
      listing.subdirs.push_back(entry.path().filename());
    } else {
      listing.files.push_back(entry.path().filename());
    }
  }
  return !error;
}

#endif

}  // namespace

void walk_tree(const fs::path& start,
               const std::function<void(const fs::path& directory, const fs::path& name)>& visit) {
  // Directories still to walk, the next on top; children are pushed in
  // reverse so that they come off in listing order, each subtree finished
  // before its next sibling.
  std::vector<fs::path> pending{start};
  while (!pending.empty()) {
    const fs::path directory = std::move(pending.back());
    pending.pop_back();
    Listing listing;
    if (!list_directory(directory, listing)) continue;
    for (const fs::path& name : listing.files) visit(directory, name);
    for (auto it = listing.subdirs.rbegin(); it != listing.subdirs.rend(); ++it) pending.push_back(directory / *it);
  }
}

}  // namespace dadadev::detail
