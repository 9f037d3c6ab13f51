#pragma once
// A subcommand of the program: its parser and what runs once it is parsed.

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>

#include "app.hpp"

namespace dadadev::cli {

struct Command {
  CLI::App* parser;
  std::function<int()> run;
};

Command add_catalogue_command(CLI::App& app, std::ostream& out);
Command add_derive_command(CLI::App& app, std::ostream& out, std::ostream& err);
Command add_detect_command(CLI::App& app, std::ostream& out, std::ostream& err);
Command add_keystream_command(CLI::App& app, std::ostream& out, std::ostream& err, const Terminal& terminal);
Command add_recover_command(CLI::App& app, std::ostream& out, std::ostream& err, const Terminal& terminal);

}  // namespace dadadev::cli
