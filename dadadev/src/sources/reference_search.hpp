#pragma once
// Known files found in reference folders (a backup, a clean copy of the
// machine): for each encrypted file, the files of its name and size.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "log_forwarder.hpp"
#include "output_names.hpp"
#include "pair_prover.hpp"
#include "tree_listing.hpp"

namespace dadadev::detail {

/// A file below a reference folder that may be the cleartext of an
/// encrypted file below the start folder.
struct ReferencePair {
  std::filesystem::path cleartext;
  std::filesystem::path encrypted;
  std::uint64_t size = 0;
  bool same_place = false;  ///< at the encrypted file's path relative to the start folder
};

struct ReferenceCandidates {
  /// Longest first; of equal sizes, those at the same place first.
  std::vector<ReferencePair> pairs;
  NativeString suffix;  ///< as given, or read off the names; empty when no name ends with it
  std::uint64_t encrypted_files = 0;
  std::uint64_t longest_encrypted = 0;  ///< the size of the longest encrypted file
};

/// Shorter pairs prove nothing (see kShortestProof).
inline constexpr std::uint64_t kShortestReference = kShortestProof;

/// One listing of `start` (the names ending with `suffix`, any letter case;
/// an empty `suffix` is read off the names, as SuffixGuess does) and of each
/// reference folder: a file there named as an encrypted file without the
/// suffix (letter case aside where the file system ignores it), of exactly
/// its size and kShortestReference bytes or more, is a candidate. Nothing is
/// read but names and sizes; links are not followed; a reference folder that
/// cannot be listed is passed over with one line. `listed(files)` is called
/// now and then with the number of entries listed so far; `cancel` returning
/// true ends the listing early (what was found until then is returned).
struct ReferenceListing {
  std::function<void(std::uint64_t listed)> listed;
  std::function<bool()> cancel;
};

[[nodiscard]] ReferenceCandidates find_reference_pairs(const std::filesystem::path& start, const NativeString& suffix,
                                                       std::span<const std::filesystem::path> references,
                                                       const LogForwarder& log_msg, const ReferenceListing& hooks = {});

/// The same over a listing of the start folder made already
/// (list_encrypted_files with `suffix`, or one that serves it), with
/// `count_listed(hooks)` told of its files as it was made.
[[nodiscard]] ReferenceCandidates find_reference_pairs(const TreeListing& start_listing, const NativeString& suffix,
                                                       std::span<const std::filesystem::path> references,
                                                       const LogForwarder& log_msg, const ReferenceListing& hooks = {});

/// What a listing of the start folder tells of each file it meets, for
/// `hooks` to hear of the entries listed and stop the listing.
[[nodiscard]] std::function<bool()> count_listed(const ReferenceListing& hooks);

}  // namespace dadadev::detail
