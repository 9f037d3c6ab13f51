#pragma once
// The suffix of an infection, read off the names of its encrypted files when
// no known pair names it.

#include <cstddef>
#include <limits>

#include "output_names.hpp"

namespace dadadev::detail {

/// True when `name` ends with ".krel" in any letter case and holds more.
[[nodiscard]] bool ends_with_krel(const NativeString& name);

/// Krel appends the same ending to every name of one infection: ".Krel" in
/// any letter case, with what it put before it (".x7.Krel"). That ending is
/// the longest one the names share, letter case aside, cut at a dot; it never
/// takes the extension of the files themselves: when every name would be left
/// without an extension (a tree of photos only: "a.jpg.x7.Krel",
/// "b.jpg.x7.Krel"), the ending is shortened by a dotted part until one keeps
/// its extension. Memory stays constant whatever the number of names.
class SuffixGuess {
 public:
  /// A name that ends_with_krel.
  void add(const NativeString& name);

  /// Spelled as in the first name added; empty when none was.
  [[nodiscard]] NativeString suffix() const;

 private:
  NativeString common_;
  std::size_t names_ = 0;
  std::size_t shortest_ = std::numeric_limits<std::size_t>::max();
  // The longest stretch from a name's first inner dot to its end: an ending
  // shorter than that leaves that name an extension.
  std::size_t longest_dotted_end_ = 0;
};

}  // namespace dadadev::detail
