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
  // The rate counts from the walk's first report.
  if (progress.stage == RunStage::walking && (!last_ || last_->stage != RunStage::walking))
    walk_started_ = std::chrono::steady_clock::now();
  // The end of the walk keeps its last figures.
  if (progress.stage == RunStage::finishing && last_ && last_->stage == RunStage::walking) {
    last_->stage = RunStage::finishing;
    return;
  }
  last_ = progress;
}

std::string ProgressText::line() const {
  if (!last_) return {};
  const RecoveryProgress& progress = *last_;
  switch (progress.stage) {
    case RunStage::searching_references:
      if (!progress.searching) break;
      return "Searching the reference folders: " + std::to_string(progress.searching->entries_listed) + " files listed";
    case RunStage::inferring: {
      if (!progress.inferring) break;
      // The pass reads each chunk of every file that reaches it, chunk by
      // chunk: files count again in each chunk, bytes only once.
      const InferenceProgress& inferring = *progress.inferring;
      return "Inferring the keystream: chunk " + std::to_string(inferring.chunk) + ", " +
             std::to_string(inferring.files_done) + " files, " + bytes_text(inferring.bytes_done) + " of " +
             bytes_text(inferring.bytes_total);
    }
    case RunStage::walking:
    case RunStage::finishing:
      return walk_line(progress);
    case RunStage::starting:
    case RunStage::deriving_pairs:
    case RunStage::searching_catalogue:
    case RunStage::counting:
      break;
  }
  // A step with no figures yet: what it is.
  std::string text(stage_text(progress.stage));
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text + "...";
}

std::string ProgressText::walk_line(const RecoveryProgress& progress) const {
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
  if (!last_) return std::nullopt;
  const auto share = [](std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 1.0 : static_cast<double>(done < total ? done : total) / static_cast<double>(total);
  };
  if (last_->stage == RunStage::inferring && last_->inferring)
    return share(last_->inferring->bytes_done, last_->inferring->bytes_total);
  if (last_->stage != RunStage::walking && last_->stage != RunStage::finishing) return std::nullopt;
  if (last_->total.bytes == 0) return share(last_->done.files_done, last_->total.files);
  return share(last_->done.bytes_done, last_->total.bytes);
}

}  // namespace dadadev
