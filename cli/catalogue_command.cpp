#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/catalogue.hpp"

namespace dadadev::cli {

namespace {

int run_catalogue(std::ostream& out) {
  std::size_t total = 0;
  std::size_t carried = 0;
  out << "Built-in known files, in the order a search tries them:\n"
      << "version  size (bytes)  content      path\n";
  for (const CatalogueVersion& version : KNOW_CLEARTEXTS) {
    for (const KnownCleartext& entry : version.entries) {
      ++total;
      if (entry.has_content()) ++carried;
      char columns[64];
      std::snprintf(columns, sizeof columns, "%-7.*s  %12llu  %-11s  ", static_cast<int>(version.key.size()),
                    version.key.data(), static_cast<unsigned long long>(entry.size),
                    entry.has_content() ? "carried" : "not carried");
      out << columns << entry.path << '\n';
    }
  }
  out << "This build carries the content of " << carried << " of the " << total << " files.";
  if (carried < total)
    out << " Files whose content it does not carry are not searched for; to add them, copy them from a clean\n"
           "machine of that Windows version and rebuild with -DDADADEV_CATALOGUE_DIR (see README.md).";
  out << '\n';
  return kExitOk;
}

}  // namespace

Command add_catalogue_command(CLI::App& app, std::ostream& out) {
  CLI::App* catalogue = app.add_subcommand(
      "catalogue",
      "List the stock Windows files that 'recover --builtin' looks for, with their sizes and whether this\n"
      "build carries their content.");
  return {catalogue, [&out]() { return run_catalogue(out); }};
}

}  // namespace dadadev::cli
