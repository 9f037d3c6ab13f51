#include "candidate_files.hpp"

#include <string_view>

#include "suffix_guess.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

using NameView = std::basic_string_view<NativeString::value_type>;

CandidateCount count_candidate_files(const TreeListing& listing, const std::string& given_suffix) {
  CandidateCount count;
  SuffixGuess guess;
  const NativeString given = given_suffix.empty() ? NativeString() : native_suffix(given_suffix);
  for (const TreeListing::Folder& folder : listing.folders()) {
    if (folder.error) ++count.unlisted_folders;
    folder.each_file([&](NameView name, const ListedSize& size) {
      const NativeString native(name);
      if (given.empty() ? !ends_with_krel(native) : !(native.size() > given.size() && ends_with_suffix(native, given)))
        return true;
      if (given.empty()) guess.add(native);
      ++count.files;
      if (size.regular) count.bytes += size.bytes;
      return true;
    });
  }
  count.suffix = given.empty() ? guess.suffix() : given;
  return count;
}

void list_candidate_files(const TreeListing& listing, const NativeString& suffix, const TreeVisit& visit) {
  for (const TreeListing::Folder& folder : listing.folders()) {
    const fs::path directory(folder.path);
    const bool go_on = folder.each_file([&](NameView file, const ListedSize&) {
      const NativeString name(file);
      if (!(name.size() > suffix.size() && ends_with_suffix(name, suffix))) return true;
      return visit(directory, fs::path(name));
    });
    if (!go_on) break;
  }
}

}  // namespace dadadev::detail
