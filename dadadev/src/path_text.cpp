#include "dadadev/path_text.hpp"

namespace dadadev {

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::filesystem::path start_path_from_text(std::string_view text) {
  const std::filesystem::path given = path_from_utf8(trim(text));
  std::filesystem::path result = given.root_path();
  result.make_preferred();
  for (const std::filesystem::path& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  if (result.empty() && !given.empty()) result = ".";
  return result;
}

}  // namespace dadadev
