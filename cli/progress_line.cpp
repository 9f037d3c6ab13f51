#include "progress_line.hpp"

#include <cstdio>
#include <string>

namespace dadadev::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

// A rate measured over less time than this says more about the disk cache
// than about the run: it is not shown yet.
constexpr double kSecondsBeforeRate = 1.0;

std::string duration_text(double seconds) {
  // Beyond 99 hours the figure means nothing, and a larger double would not
  // fit the integer below.
  constexpr double kLongest = 99.0 * 3600;
  if (!(seconds < kLongest)) return "over 99h";
  const auto total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%lldh%02lldm", total / 3600, total / 60 % 60);
  else
    std::snprintf(text, sizeof text, "%lldm%02llds", total / 60, total % 60);
  return text;
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& terminal) : terminal_(terminal), started_(std::chrono::steady_clock::now()) {}

void ProgressLine::update(const RecoveryProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  if (progress.searching || progress.inferring) {
    before_walk_ = true;
  } else if (before_walk_) {
    // The walk's rate counts the walk's time alone.
    before_walk_ = false;
    started_ = now;
  }
  if (now - last_drawn_ < kRedrawInterval) return;
  last_drawn_ = now;
  draw(progress);
}

void ProgressLine::draw(const RecoveryProgress& progress) {
  if (progress.searching) {
    put("Searching the reference folders: " + std::to_string(progress.searching->entries_listed) + " files listed");
    return;
  }
  if (progress.inferring) {
    // The pass reads each chunk of every file that reaches it, chunk by
    // chunk: files count again in each chunk, bytes only once.
    const InferenceProgress& inferring = *progress.inferring;
    std::string line = "Inferring the keystream: chunk " + std::to_string(inferring.chunk) + ", " +
                       std::to_string(inferring.files_done) + " files, " +
                       human_bytes(static_cast<double>(inferring.bytes_done)) + " of " +
                       human_bytes(static_cast<double>(inferring.bytes_total));
    put(std::move(line));
    return;
  }
  const WalkProgress& done = progress.done;
  const WalkTotals& total = progress.total;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double rate = seconds >= kSecondsBeforeRate ? static_cast<double>(done.bytes_done) / seconds : 0;
  std::string line = std::to_string(done.files_done) + "/" + std::to_string(total.files) + " files, " +
                     human_bytes(static_cast<double>(done.bytes_done)) + " of " +
                     human_bytes(static_cast<double>(total.bytes));
  if (rate > 0) {
    line += ", " + human_bytes(rate) + "/s";
    if (total.bytes > done.bytes_done)
      line += ", " + duration_text(static_cast<double>(total.bytes - done.bytes_done) / rate) + " left";
  }
  put(std::move(line));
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
