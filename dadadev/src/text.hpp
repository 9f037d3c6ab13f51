#pragma once
// Building message texts.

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

}  // namespace dadadev::detail
