#include "progress_line.hpp"

#include <string>

namespace dadadev::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressLine::ProgressLine(std::ostream& terminal) : terminal_(terminal) {}

void ProgressLine::update(const RecoveryProgress& progress) {
  text_.update(progress);
  const auto now = std::chrono::steady_clock::now();
  if (now - last_drawn_ < kRedrawInterval) return;
  last_drawn_ = now;
  put(text_.line());
}

void ProgressLine::put(std::string line) {
  const std::size_t width = line.size();
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  terminal_ << '\r' << line << std::flush;
  drawn_width_ = width;
}

void ProgressLine::clear() {
  if (drawn_width_ == 0) return;
  terminal_ << '\r' << std::string(drawn_width_, ' ') << '\r' << std::flush;
  drawn_width_ = 0;
  last_drawn_ = {};
}

}  // namespace dadadev::cli
