#include "listed_tree.hpp"

#include <algorithm>
#include <utility>


namespace dadadev::detail {

namespace {

NativeString ending_for(const NativeString& suffix) { return suffix.empty() ? native_suffix(".krel") : suffix; }

}  // namespace

TreeListing list_encrypted_files(const std::filesystem::path& start, const NativeString& suffix,
                                 const std::function<bool()>& each_file) {
  NativeString ending = ending_for(suffix);
  auto keep = [ending](const NativeString& name) { return ends_with_suffix(name, ending); };
  return TreeListing::list(start, {std::move(ending), std::move(keep)}, each_file);
}

bool serves(const TreeListing& listing, const NativeString& suffix) {
  return listing.complete() && ends_with_suffix(ending_for(suffix), listing.ending());
}

const TreeListing& RunListing::get(const NativeString& suffix, const std::function<bool()>& each_file) {
  if (!listing_ || !serves(*listing_, suffix)) {
    listing_.reset();  // the memory of one listing at a time
    listing_ = list_encrypted_files(start_, suffix, each_file);
    ++listings_;
  }
  return *listing_;
}

TreeListing RunListing::take(const NativeString& suffix) {
  (void)get(suffix);
  TreeListing listing = std::move(*listing_);
  listing_.reset();
  return listing;
}

WalkTotals count_encrypted_files(const TreeListing& listing, std::string_view suffix) {
  WalkTotals totals;
  if (suffix.empty()) return totals;
  const NativeString native = native_suffix(suffix);
  for (const TreeListing::Folder& folder : listing.folders())
    folder.each_file([&](std::basic_string_view<NativeString::value_type> name, const ListedSize& size) {
      if (!ends_with_suffix(NativeString(name), native)) return true;
      ++totals.files;
      if (size.regular) {
        totals.bytes += size.bytes;
        totals.largest = std::max(totals.largest, size.bytes);
      }
      return true;
    });
  return totals;
}

}  // namespace dadadev::detail
