#pragma once
// Building message texts.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace dadadev::detail {

/// Concatenates texts: concat("Could not read ", path, ": ", error).
template <class... Parts>
[[nodiscard]] std::string concat(const Parts&... parts) {
  std::string text;
  text.reserve((std::string_view(parts).size() + ... + 0));
  (text.append(std::string_view(parts)), ...);
  return text;
}

/// Numbers in increasing order as runs: "0-3, 5, 7-9".
[[nodiscard]] inline std::string runs_text(std::span<const std::size_t> sorted) {
  std::string text;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (i > 0) text += ", ";
    text += std::to_string(sorted[i]);
    if (j > i) {
      text += '-';
      text += std::to_string(sorted[j]);
    }
    i = j + 1;
  }
  return text;
}

}  // namespace dadadev::detail
