#pragma once
// The order in which a recovery visits a tree.

#include <filesystem>
#include <functional>

namespace dadadev::detail {

/// Calls `visit(directory, name)` for every non-directory entry below
/// `start`: a directory's listing is taken whole first, its files are
/// visited in listing order, then its subdirectories are walked one by one in
/// listing order, each to its end before the next (depth first). Links to
/// directories, and on Windows every reparse-point directory (junctions,
/// mount points), are neither entered nor visited; links to files and other
/// entries count as files. A directory that cannot be listed is passed over
/// with everything below it. `start` itself is walked even when it is a link.
/// Paths are built on `start` as given: directory / name, nothing normalised.
void walk_tree(const std::filesystem::path& start,
               const std::function<void(const std::filesystem::path& directory, const std::filesystem::path& name)>& visit);

}  // namespace dadadev::detail
