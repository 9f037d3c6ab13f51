#include "dadadev/progress_text.hpp"

#include <cstdio>

#include "dadadev/byte_size.hpp"

namespace dadadev {

namespace {

// A rate measured over less time than this says more about the disk cache
// than about the run: it is not shown yet.
constexpr double kSecondsBeforeRate = 1.0;

std::string bytes_text(std::uint64_t bytes) { return human_bytes(static_cast<double>(bytes)); }

}  // namespace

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

void ProgressText::update(const RecoveryProgress& progress) {
  if (progress.searching || progress.inferring) {
    before_walk_ = true;
  } else if (before_walk_) {
    before_walk_ = false;
    walk_started_ = std::chrono::steady_clock::now();
  }
  last_ = progress;
}

std::string ProgressText::line() const {
  if (!last_) return {};
  const RecoveryProgress& progress = *last_;
  if (progress.searching)
    return "Searching the reference folders: " + std::to_string(progress.searching->entries_listed) + " files listed";
  if (progress.inferring) {
    // The pass reads each chunk of every file that reaches it, chunk by
    // chunk: files count again in each chunk, bytes only once.
    const InferenceProgress& inferring = *progress.inferring;
    return "Inferring the keystream: chunk " + std::to_string(inferring.chunk) + ", " +
           std::to_string(inferring.files_done) + " files, " + bytes_text(inferring.bytes_done) + " of " +
           bytes_text(inferring.bytes_total);
  }
  const WalkProgress& done = progress.done;
  const WalkTotals& total = progress.total;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - walk_started_).count();
  const double rate = seconds >= kSecondsBeforeRate ? static_cast<double>(done.bytes_done) / seconds : 0;
  std::string line = std::to_string(done.files_done) + "/" + std::to_string(total.files) + " files, " +
                     bytes_text(done.bytes_done) + " of " + bytes_text(total.bytes);
  if (rate > 0) {
    line += ", " + human_bytes(rate) + "/s";
    if (total.bytes > done.bytes_done)
      line += ", " + duration_text(static_cast<double>(total.bytes - done.bytes_done) / rate) + " left";
  }
  return line;
}

std::optional<double> ProgressText::fraction() const {
  if (!last_ || last_->searching) return std::nullopt;
  const auto share = [](std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 1.0 : static_cast<double>(done < total ? done : total) / static_cast<double>(total);
  };
  if (last_->inferring) return share(last_->inferring->bytes_done, last_->inferring->bytes_total);
  if (last_->total.bytes == 0) return share(last_->done.files_done, last_->total.files);
  return share(last_->done.bytes_done, last_->total.bytes);
}

}  // namespace dadadev
