#pragma once
// What a command that runs the library shows of it: the log on standard
// output, a live progress line on a terminal, refusals and the status of an
// interrupted run.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>

#include "app.hpp"
#include "dadadev/recovery.hpp"
#include "progress_line.hpp"

namespace dadadev::cli {

/// The log could not be written (a full disk, a closed output): the run
/// stops where it is, and the program says so on standard error.
class LogUnwritable : public std::runtime_error {
 public:
  explicit LogUnwritable(int error);
};

class RunPresenter {
 public:
  RunPresenter(std::ostream& out, std::ostream& err, const Terminal& terminal)
      : out_(out), err_(err), terminal_(terminal) {}
  ~RunPresenter() { out_.flush(); }
  RunPresenter(const RunPresenter&) = delete;
  RunPresenter& operator=(const RunPresenter&) = delete;

  /// One message per line: a message of three lines gives three lines.
  /// Throws LogUnwritable once the output refuses a line or a flush.
  void print(std::string_view message);

  /// The library's log, printed.
  [[nodiscard]] LogCallback log();

  /// Draws the progress line when standard error is a terminal; else none.
  [[nodiscard]] RecoveryProgressCallback on_progress();

  /// Removes the progress line and hands the log over, once the run is over;
  /// throws LogUnwritable when that fails.
  void clear_progress();

  /// "error: WHY" on standard error; returns the usage status.
  int refuse(std::string_view why);

  /// The exit status of a run the interruption stopped.
  [[nodiscard]] int interruption_status() const;

 private:
  std::ostream& out_;
  std::ostream& err_;
  const Terminal& terminal_;
  std::optional<ProgressLine> progress_;
  static constexpr auto kLogFlushInterval = std::chrono::milliseconds(100);
  std::chrono::steady_clock::time_point last_flush_{};

  // Throws when the output has failed, with the system's reason when known
  // (errno is cleared before each write).
  void check_output() const;
};

}  // namespace dadadev::cli
