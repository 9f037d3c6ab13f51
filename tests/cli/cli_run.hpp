#pragma once
// Running the command-line program in-process, as the CLI tests do.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app.hpp"
#include "dadadev/bytes.hpp"

namespace cli_testing {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun run_cli(const std::vector<std::string>& args, const dadadev::cli::Terminal& terminal = {});

#ifndef _WIN32
/// Runs the program in a child process as an unprivileged user: root reads
/// every file whatever its permissions, and CI runs as root.
CliRun run_cli_unprivileged(const std::vector<std::string>& args);

/// Runs the program in a child process killed after `seconds`: a run that
/// hangs then fails the test (status -1) instead of hanging it.
CliRun run_cli_within(const std::vector<std::string>& args, unsigned seconds);

/// Every folder below `folder`, and itself, open to every user: the
/// unprivileged run reaches what a test does not lock.
void open_to_all(const std::filesystem::path& folder);
#endif

std::vector<std::string> lines_of(const std::string& text);

/// Every file below `root` with its content: what a run must leave alone.
std::map<std::string, dadadev::Bytes> snapshot(const std::filesystem::path& root);

}  // namespace cli_testing
