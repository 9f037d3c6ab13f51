#include "save_target.hpp"

#include <system_error>

#include "dadadev/path_text.hpp"

namespace dadadev::cli {

namespace fs = std::filesystem;

std::string save_target_problem(const fs::path& target, std::span<const fs::path> inputs,
                                std::string_view inputs_text) {
  std::error_code ignored;
  if (target.filename().empty()) return "it names no file";
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(folder, ignored)) return "its folder " + path_to_utf8(folder) + " does not exist";
  if (fs::is_directory(target, ignored)) return "it is a folder";
  for (const fs::path& input : inputs)
    if (!input.empty() && fs::equivalent(target, input, ignored)) return "it is " + std::string(inputs_text);
  return {};
}

}  // namespace dadadev::cli
