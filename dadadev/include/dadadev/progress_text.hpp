#pragma once
// A run's progress as people read it, for the front ends: one line of text
// (files and bytes done of the total, rate, time left; or what the steps
// before the walk are doing) and the share of the work done.

#include <chrono>
#include <optional>
#include <string>

#include "dadadev/recovery.hpp"

namespace dadadev {

/// "0m05s", "2h03m"; "over 99h" beyond 99 hours.
[[nodiscard]] std::string duration_text(double seconds);

/// Follows the reports of one run. The rate counts the walk's time alone:
/// from the construction, or from the walk's first report when the
/// reference search or the inference pass reported before it.
class ProgressText {
 public:
  ProgressText() : walk_started_(std::chrono::steady_clock::now()) {}

  /// Takes one report; cheap enough for every report of a walk.
  void update(const RecoveryProgress& progress);

  /// The line for the last report taken, with the rate as of now; empty
  /// before the first report.
  [[nodiscard]] std::string line() const;

  /// The share done of the step under way, 0 to 1: bytes of the walk or of
  /// the inference pass; none in the other steps or before the first report.
  [[nodiscard]] std::optional<double> fraction() const;

 private:
  [[nodiscard]] std::string walk_line(const RecoveryProgress& progress) const;

  std::optional<RecoveryProgress> last_;
  std::chrono::steady_clock::time_point walk_started_;
};

}  // namespace dadadev
