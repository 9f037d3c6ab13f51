#pragma once
// The command-line program, callable in-process so that tests can drive it.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace dadadev::cli {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  ///< the work could not be done
inline constexpr int kExitUsage = 2;    ///< the command line is wrong
inline constexpr int kExitSomeFailed = 3;  ///< recover: the walk completed, but some file failed

class Interruption;

/// What the program knows of the terminal it runs in.
struct Terminal {
  std::istream* in = nullptr;   ///< where answers to questions come from
  bool in_is_terminal = false;  ///< a person can answer questions
  bool err_is_terminal = false; ///< a live progress line can be drawn
  /// Lets a recovery run be stopped from outside (signals, console events,
  /// a test); none: the run is never interrupted.
  Interruption* interruption = nullptr;
  bool out_is_terminal = false; ///< someone reads the log as it comes: each line is shown at once
};

#ifndef _WIN32
/// Gives standard input, output and error that are closed a stand-in that
/// cannot be written (/dev/null opened for reading), so that no file the
/// program opens takes their number: a log line must never land in an
/// output. Called first thing in main.
void hold_standard_streams() noexcept;
#endif

/// Runs the program on `args` (UTF-8, without the program name), writing to
/// `out` and `err`; returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Terminal& terminal = {});

}  // namespace dadadev::cli
