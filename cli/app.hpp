#pragma once
// The command-line program, callable in-process so that tests can drive it.

#include <ostream>
#include <string>
#include <vector>

namespace dadadev::cli {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  ///< the work could not be done
inline constexpr int kExitUsage = 2;    ///< the command line is wrong

/// Runs the program on `args` (UTF-8, without the program name), writing to
/// `out` and `err`; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace dadadev::cli
