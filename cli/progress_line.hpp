#pragma once
// A live progress line on a terminal: files and bytes done of the total,
// rate and time left, redrawn in place at most a few times a second.

#include <chrono>
#include <ostream>
#include <string>

#include "dadadev/byte_size.hpp"
#include "dadadev/progress_text.hpp"
#include "dadadev/recovery.hpp"

namespace dadadev::cli {

class ProgressLine {
 public:
  /// The rate is measured from here, or from the walk's first report when
  /// the reference search or the inference pass reported first.
  explicit ProgressLine(std::ostream& terminal);

  void update(const RecoveryProgress& progress);

  /// Removes the line, so that a message can be printed in its place.
  void clear();

 private:
  void put(std::string line);

  std::ostream& terminal_;
  ProgressText text_;
  std::chrono::steady_clock::time_point last_drawn_{};
  std::size_t drawn_width_ = 0;
};

}  // namespace dadadev::cli
