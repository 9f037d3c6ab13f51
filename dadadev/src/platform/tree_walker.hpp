#pragma once
// The order in which a recovery visits a tree.

#include <filesystem>
#include <functional>
#include <system_error>

#include "open_folder.hpp"
#include "tree_listing.hpp"

namespace dadadev::detail {

/// Called for each file of a walk with its directory and its name; returns
/// true to go on, false to stop the walk there (nothing more is listed or
/// visited).
using TreeVisit = std::function<bool(const std::filesystem::path& directory, const std::filesystem::path& name)>;

/// Calls `visit(directory, name)` for every entry below `start` that is not a
/// directory, until `visit` returns false: a directory's listing is taken
/// whole first (directory_listing.hpp), its files are visited in listing
/// order, then its subdirectories are walked one by one in listing order,
/// each to its end before the next (depth first).
///
/// Links to directories are neither entered nor visited, and so on Windows
/// are name-surrogate reparse points (symbolic links, junctions, mount
/// points) and reparse points whose tag the system does not report; other
/// reparse-point directories (cloud-sync placeholders such as OneDrive's,
/// deduplicated or tiered storage) are walked as any directory (see
/// enters_reparse_folder). Links to files and other entries (FIFOs, devices,
/// dangling links) count as files. A directory that cannot be listed, or
/// whose listing breaks off, is passed over with everything below it.
/// `start` itself is walked even when it is a link. Paths are built on
/// `start` as given: directory / name, nothing normalised.
/// `unlisted`, when given, is told of each directory passed over that way.
using UnlistedDirectory = std::function<void(const std::filesystem::path& directory, const std::error_code& error)>;
void walk_tree(const std::filesystem::path& start, const TreeVisit& visit, const UnlistedDirectory& unlisted = {});

/// The same walk, each folder held open while it is walked: `visit` gets the
/// folder its file was listed in. Each subfolder is opened through its
/// parent's handle, never through a link (open_folder.hpp): a folder renamed
/// or swapped for a link during the walk is never walked elsewhere, and one
/// that can no longer be opened as a folder is passed over as one that cannot
/// be listed. Folders stay open while files or subfolders of theirs are
/// pending: at most one per level of the folder being walked, plus those
/// `visit` keeps.
using OpenTreeVisit = std::function<bool(const FolderRef& folder, const std::filesystem::path& name)>;
void walk_open_tree(const std::filesystem::path& start, const OpenTreeVisit& visit,
                    const UnlistedDirectory& unlisted = {});

/// The same walk over the folders and files of `listing` as they were
/// listed: nothing listed since is visited, and a file gone since is
/// visited all the same (handling it fails as for a file that vanishes
/// during a walk). Each folder is still opened as the walk comes to it,
/// through its parent's handle, never through a link: a folder renamed or
/// swapped for a link since the listing is never walked elsewhere, and one
/// that can no longer be opened is passed over as one that cannot be
/// listed, as is one the listing could not list.
void walk_listed_tree(const TreeListing& listing, const OpenTreeVisit& visit, const UnlistedDirectory& unlisted = {});
/// The same walk, the last reader of `listing`: each folder's files are let
/// go once visited, so that the walk's own memory can grow as the listing's
/// shrinks.
void walk_listed_tree(TreeListing&& listing, const OpenTreeVisit& visit, const UnlistedDirectory& unlisted = {});

}  // namespace dadadev::detail
