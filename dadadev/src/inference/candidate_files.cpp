#include "candidate_files.hpp"

#include <system_error>

#include "output_names.hpp"
#include "suffix_guess.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

CandidateCount count_candidate_files(const fs::path& start, const std::string& given_suffix) {
  CandidateCount count;
  SuffixGuess guess;
  const NativeString given = given_suffix.empty() ? NativeString() : native_suffix(given_suffix);
  walk_tree(start, [&](const fs::path& directory, const fs::path& name) {
    const NativeString& native = name.native();
    if (given.empty() ? !ends_with_krel(native) : !(native.size() > given.size() && ends_with_suffix(native, given)))
      return true;
    if (given.empty()) guess.add(native);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(directory / name, error);
    ++count.files;
    if (!error) count.bytes += size;
    return true;
  }, [&count](const fs::path&, const std::error_code&) { ++count.unlisted_folders; });
  count.suffix = given.empty() ? guess.suffix() : given;
  return count;
}

void list_candidate_files(const fs::path& start, const NativeString& suffix, const TreeVisit& visit) {
  walk_tree(start, [&](const fs::path& directory, const fs::path& name) {
    const NativeString& native = name.native();
    if (!(native.size() > suffix.size() && ends_with_suffix(native, suffix))) return true;
    return visit(directory, name);
  });
}

}  // namespace dadadev::detail
