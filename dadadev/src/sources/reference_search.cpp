#include "reference_search.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "dadadev/path_text.hpp"
#include "directory_listing.hpp"
#include "os_error.hpp"
#include "suffix_guess.hpp"
#include "text.hpp"
#include "tree_walker.hpp"
#include "listed_tree.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

// The progress callback is told at most this often, in entries listed.
constexpr std::uint64_t kListedStep = 1024;

// Kept as strings, not paths: a path holds its components as paths of their
// own, several times the memory over a tree of a hundred thousand files.
struct Encrypted {
  std::uint32_t directory;  ///< into the walk's folders
  NativeString name;
  NativeString relative;  ///< the name without the suffix, below the start folder (name_key)
  std::uint64_t size = 0;
};

class Lister {
 public:
  Lister(const ReferenceListing& hooks, std::uint64_t listed) : hooks_(hooks), listed_(listed) {}

  // Counts an entry; false once the listing is to stop.
  bool count() {
    if (++listed_ % kListedStep != 0) return true;
    if (hooks_.listed) hooks_.listed(listed_);
    return !(hooks_.cancel && hooks_.cancel());
  }

 private:
  const ReferenceListing& hooks_;
  std::uint64_t listed_ = 0;
};

}  // namespace

std::function<bool()> count_listed(const ReferenceListing& hooks) {
  return [lister = std::make_shared<Lister>(hooks, 0)] { return lister->count(); };
}

ReferenceCandidates find_reference_pairs(const fs::path& start, const NativeString& suffix,
                                         std::span<const fs::path> references, const LogForwarder& log_msg,
                                         const ReferenceListing& hooks) {
  return find_reference_pairs(list_encrypted_files(start, suffix, count_listed(hooks)), suffix, references, log_msg,
                              hooks);
}

ReferenceCandidates find_reference_pairs(const TreeListing& start_listing, const NativeString& suffix,
                                         std::span<const fs::path> references, const LogForwarder& log_msg,
                                         const ReferenceListing& hooks) {
  ReferenceCandidates found;
  const fs::path& start = start_listing.start();
  Lister lister(hooks, start_listing.files_met());
  // The listing is read twice, and nothing of it copied but the files a
  // reference file could match: with no suffix given, the names that end in
  // ".krel" tell the suffix first.
  const auto each_encrypted = [&start_listing, &suffix](const auto& visit) {
    for (const TreeListing::Folder& folder : start_listing.folders())
      folder.each_file([&](std::basic_string_view<NativeString::value_type> name, const ListedSize& size) {
        if (!size.plain) return true;
        const NativeString native(name);
        if (suffix.empty() ? !ends_with_krel(native)
                           : native.size() <= suffix.size() || !ends_with_suffix(native, suffix))
          return true;
        visit(folder, native, size.bytes);
        return true;
      });
  };
  if (suffix.empty()) {
    SuffixGuess guess;
    each_encrypted([&guess](const TreeListing::Folder&, const NativeString& name, std::uint64_t) { guess.add(name); });
    found.suffix = guess.suffix();
  } else {
    found.suffix = suffix;
  }
  bool stopped = !start_listing.complete();

  // The encrypted files by the name they had.
  std::vector<fs::path> directories;
  const TreeListing::Folder* last_folder = nullptr;
  std::unordered_map<NativeString, std::vector<Encrypted>> by_name;
  each_encrypted([&](const TreeListing::Folder& folder, const NativeString& name, std::uint64_t size) {
    // The guessed suffix ends every name kept; a name that is the suffix
    // alone is no encrypted file.
    if (name.size() <= found.suffix.size() || !ends_with_suffix(name, found.suffix)) return;
    ++found.encrypted_files;
    found.longest_encrypted = std::max(found.longest_encrypted, size);
    if (size < kShortestReference) return;
    // A folder's path is kept once.
    if (last_folder != &folder) directories.emplace_back(folder.path);
    last_folder = &folder;
    NativeString plain_name = name.substr(0, name.size() - found.suffix.size());
    const fs::path& directory = directories.back();
    // The walk builds every path on `start` as given: the relative path is
    // read off it, with no call to the system.
    Encrypted encrypted{static_cast<std::uint32_t>(directories.size() - 1), name,
                        name_key((directory.lexically_relative(start) / plain_name).lexically_normal().native()), size};
    by_name[name_key(std::move(plain_name))].push_back(std::move(encrypted));
  });

  for (const fs::path& reference : references) {
    if (stopped || by_name.empty()) break;
    walk_tree(
        reference,
        [&](const fs::path& directory, const fs::path& name) {
          if (!lister.count()) {
            stopped = true;
            return false;
          }
          const auto it = by_name.find(name_key(name.native()));
          if (it == by_name.end()) return true;
          const fs::path path = directory / name;
          const std::optional<std::uint64_t> size = plain_file_size(path);
          if (!size) return true;
          const NativeString relative = name_key(path.lexically_relative(reference).lexically_normal().native());
          for (const Encrypted& encrypted : it->second)
            if (encrypted.size == *size)
              found.pairs.push_back(
                  {path, directories[encrypted.directory] / encrypted.name, *size, relative == encrypted.relative});
          return true;
        },
        [&](const fs::path& directory, const std::error_code& error) {
          log_msg(concat("Could not list reference folder ", path_to_log(directory), ": ", error_text(error),
                         " -- passed over."));
        });
  }
  std::stable_sort(found.pairs.begin(), found.pairs.end(), [](const ReferencePair& a, const ReferencePair& b) {
    return a.size != b.size ? a.size > b.size : a.same_place && !b.same_place;
  });
  return found;
}

}  // namespace dadadev::detail
