#include "save_target.hpp"

#include "dadadev/path_text.hpp"

namespace dadadev::cli {

WriteGuard sources_guard(const std::string& start, const SourceOptions& options) {
  WriteGuard guard;
  for (const std::string& file : options.pair_files) guard.inputs.push_back(path_from_utf8(trim(file)));
  for (const std::string& file : options.keystream_files) guard.inputs.push_back(path_from_utf8(trim(file)));
  if (!trim(start).empty()) guard.folders.push_back(start_path_from_text(trim(start)));
  for (const std::string& folder : options.references)
    if (!trim(folder).empty()) guard.folders.push_back(start_path_from_text(trim(folder)));
  if (!trim(options.windows_root).empty()) guard.folders.push_back(start_path_from_text(trim(options.windows_root)));
  if (!trim(options.suffix).empty()) guard.suffixes.emplace_back(trim(options.suffix));
  return guard;
}

std::string save_refusal(const std::string& target, const std::string& reason) {
  return "cannot save the keystream to " + target + ": " + reason;
}

}  // namespace dadadev::cli
