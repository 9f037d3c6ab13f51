#include "suffix_guess.hpp"

#include <algorithm>

#include "dadadev/ascii.hpp"

namespace dadadev::detail {

namespace {

using Char = NativeString::value_type;

constexpr std::size_t kKrelLength = 5;  // ".krel"

}  // namespace

bool ends_with_krel(const NativeString& name) {
  static const NativeString krel = native_suffix(".krel");
  return name.size() > krel.size() && ends_with_suffix(name, krel);
}

void SuffixGuess::add(const NativeString& name) {
  if (names_++ == 0) {
    common_ = name;
  } else {
    std::size_t shared = 0;
    while (shared < common_.size() && shared < name.size() &&
           ascii_lower(common_[common_.size() - 1 - shared]) == ascii_lower(name[name.size() - 1 - shared]))
      ++shared;
    common_.erase(0, common_.size() - shared);
  }
  shortest_ = std::min(shortest_, name.size());
  const std::size_t first_dot = name.find(Char('.'), 1);
  if (first_dot != NativeString::npos) longest_dotted_end_ = std::max(longest_dotted_end_, name.size() - first_dot);
}

NativeString SuffixGuess::suffix() const {
  if (names_ == 0 || common_.size() < kKrelLength) return {};
  // Dotted endings of the shared part, longest first; each must leave every
  // name something before it, and some name its extension.
  for (std::size_t at = 0; at + kKrelLength < common_.size(); ++at) {
    if (common_[at] != Char('.')) continue;
    const std::size_t length = common_.size() - at;
    if (length < shortest_ && length < longest_dotted_end_) return common_.substr(at);
  }
  return common_.substr(common_.size() - kKrelLength);
}

}  // namespace dadadev::detail
