#pragma once
// A run's start folder listed once (tree_listing.hpp) and read by each of
// its steps: the reference search, the inference, the count and the walk.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "dadadev/keystream.hpp"
#include "dadadev/log.hpp"
#include "dadadev/walk.hpp"
#include "output_names.hpp"
#include "tree_listing.hpp"

namespace dadadev::detail {

/// Lists `start` keeping the names that end with `suffix`, letter case
/// aside, or with ".krel" when no suffix is known yet (the ending of every
/// suffix read off the names). `each_file` as in TreeListing::list.
[[nodiscard]] TreeListing list_encrypted_files(const std::filesystem::path& start, const NativeString& suffix,
                                               const std::function<bool()>& each_file = {});

/// Whether `listing` holds every file a step looking for `suffix` (or, when
/// empty, for ".krel") looks at: it was listed whole, for an ending that
/// `suffix` ends with.
[[nodiscard]] bool serves(const TreeListing& listing, const NativeString& suffix);

/// The start folder of one run, listed by the first step that needs it and
/// shared by the steps after it.
class RunListing {
 public:
  explicit RunListing(std::filesystem::path start) : start_(std::move(start)) {}

  /// The listing made already when it serves `suffix`; else a new one, made
  /// now with `each_file` told of each file met.
  [[nodiscard]] const TreeListing& get(const NativeString& suffix, const std::function<bool()>& each_file = {});
  [[nodiscard]] const TreeListing& get(std::string_view suffix_utf8) { return get(native_suffix(suffix_utf8)); }

  /// The listing, as get() gives it, for its last reader: this holds none
  /// after.
  [[nodiscard]] TreeListing take(const NativeString& suffix);
  [[nodiscard]] TreeListing take(std::string_view suffix_utf8) { return take(native_suffix(suffix_utf8)); }

  /// How many times the tree was listed, for tests.
  [[nodiscard]] unsigned listings() const noexcept { return listings_; }

 private:
  std::filesystem::path start_;
  std::optional<TreeListing> listing_;
  unsigned listings_ = 0;
};

/// count_encrypted_files over a listing.
[[nodiscard]] WalkTotals count_encrypted_files(const TreeListing& listing, std::string_view suffix);

/// walk_and_decrypt over the folders and files of a listing
/// (walk_listed_tree), its last reader: a file that appeared since the
/// listing is not handled, and each folder's files are let go once walked.
WalkSummary walk_and_decrypt(TreeListing&& listing, const Keystream& keystream, const LogCallback& log_callback,
                             const WalkOptions& options);

}  // namespace dadadev::detail
