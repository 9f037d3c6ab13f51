#include <string>
#include <string_view>
#include <vector>

#include "dadadev/catalogue.hpp"
#include "dadadev/path_text.hpp"
#include "text.hpp"

namespace dadadev {

namespace fs = std::filesystem;

fs::path located_path(std::string_view entry_path, const fs::path& windows_root) {
  if (windows_root.empty()) return path_from_utf8(entry_path);
  // Below the root the drive goes and each backslash-separated component is
  // joined with the host's own separator.
  std::string_view rest = entry_path;
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  fs::path located = windows_root;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view part = rest.substr(0, end);
    if (!part.empty()) located /= path_from_utf8(part);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return located;
}

std::string_view version_label(std::string_view key) {
  if (key == "win10") return "Windows 10";
  if (key == "win11") return "Windows 11";
  return key;
}

std::vector<std::string> not_found_report(Catalogue catalogue, const fs::path& windows_root) {
  std::vector<std::string> lines;
  // Windows 10 first, whatever the order the versions were searched in.
  for (const std::string_view key : {std::string_view("win10"), std::string_view("win11")}) {
    for (const CatalogueVersion& version : catalogue) {
      if (version.key != key) continue;
      for (const KnownCleartext& entry : version.entries) {
        if (!entry.has_content()) continue;
        lines.push_back(detail::concat("Encrypted version (.Krel/.krel) of the ", version_label(key),
                                       " known plain text file: ",
                                       path_to_log(located_path(entry.path, windows_root)), " not found"));
      }
    }
  }
  return lines;
}

std::string missing_content_note(Catalogue catalogue) {
  std::size_t total = 0;
  std::string missing;
  std::size_t missing_count = 0;
  for (const CatalogueVersion& version : catalogue) {
    for (const KnownCleartext& entry : version.entries) {
      ++total;
      if (entry.has_content()) continue;
      ++missing_count;
      missing.append("\n  ").append(version.key).append(": ").append(entry.path);
    }
  }
  if (missing_count == 0) return {};
  return detail::concat(
      "Note: this build carries the content of ", std::to_string(total - missing_count), " of the ",
      std::to_string(total), " built-in known files, so the encrypted copies of these were not searched for:",
      missing,
      "\nTo search for them, copy these files from a clean Windows machine of that version into a folder with "
      "one subfolder per version (win11, win10), each file at its path below C:\\, and rebuild the program with "
      "the CMake option DADADEV_CATALOGUE_DIR set to that folder (see README.md). Meanwhile, a cleartext file "
      "and its encrypted copy of your own can give the keystream.");
}

}  // namespace dadadev
