#pragma once
// The encrypted files the inference learns from, as the run's listing of its
// start folder holds them: their count, sizes and suffix first, then one by
// one to be read.

#include <cstdint>
#include <filesystem>
#include <string>

#include "output_names.hpp"
#include "tree_listing.hpp"
#include "tree_walker.hpp"

namespace dadadev::detail {

/// What a listing found before anything is read.
struct CandidateCount {
  /// As given, or the ending the names that end in ".krel" share; empty
  /// when no file was found.
  NativeString suffix;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t unlisted_folders = 0;  ///< folders below the start that cannot be listed
};

/// Counts the files of `listing` whose names end with `given_suffix`
/// (UTF-8; empty: with ".krel", the suffix then guessed from them).
[[nodiscard]] CandidateCount count_candidate_files(const TreeListing& listing, const std::string& given_suffix);

/// Calls `visit(directory, name)` for each file of `listing` named with
/// `suffix` and something before it, in walk order, until it returns false.
void list_candidate_files(const TreeListing& listing, const NativeString& suffix, const TreeVisit& visit);

}  // namespace dadadev::detail
