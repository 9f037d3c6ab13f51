#include "reference_search.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "dadadev/path_text.hpp"
#include "os_error.hpp"
#include "text.hpp"
#include "tree_walker.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

struct Encrypted {
  fs::path path;
  fs::path relative;  ///< the name without the suffix, below the start folder
  std::uint64_t size = 0;
};

// The size of a regular file that is no link, or nothing.
std::optional<std::uint64_t> plain_file_size(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

}  // namespace

ReferenceCandidates find_reference_pairs(const fs::path& start, const NativeString& suffix,
                                         std::span<const fs::path> references, const LogForwarder& log_msg) {
  ReferenceCandidates found;
  // The encrypted files by the name they had.
  std::unordered_map<NativeString, std::vector<Encrypted>> by_name;
  walk_tree(start, [&](const fs::path& directory, const fs::path& name) {
    const NativeString& native = name.native();
    if (native.size() <= suffix.size() || !ends_with_suffix(native, suffix)) return true;
    const std::optional<std::uint64_t> size = plain_file_size(directory / name);
    if (!size) return true;
    ++found.encrypted_files;
    found.longest_encrypted = std::max(found.longest_encrypted, *size);
    if (*size < kShortestReference) return true;
    const NativeString plain_name = native.substr(0, native.size() - suffix.size());
    // The walk builds every path on `start` as given: the relative path is
    // read off it, with no call to the system.
    by_name[plain_name].push_back({directory / name, (directory.lexically_relative(start) / plain_name).lexically_normal(),
                                   *size});
    return true;
  });

  for (const fs::path& reference : references) {
    walk_tree(
        reference,
        [&](const fs::path& directory, const fs::path& name) {
          const auto it = by_name.find(name.native());
          if (it == by_name.end()) return true;
          const fs::path path = directory / name;
          const std::optional<std::uint64_t> size = plain_file_size(path);
          if (!size) return true;
          const fs::path relative = path.lexically_relative(reference).lexically_normal();
          for (const Encrypted& encrypted : it->second)
            if (encrypted.size == *size) found.pairs.push_back({path, encrypted.path, *size, relative == encrypted.relative});
          return true;
        },
        [&](const fs::path& directory, const std::error_code& error) {
          log_msg(concat("Could not list reference folder ", path_to_utf8(directory), ": ", error_text(error),
                         " -- passed over."));
        });
  }
  std::stable_sort(found.pairs.begin(), found.pairs.end(), [](const ReferencePair& a, const ReferencePair& b) {
    return a.size != b.size ? a.size > b.size : a.same_place && !b.same_place;
  });
  return found;
}

}  // namespace dadadev::detail
