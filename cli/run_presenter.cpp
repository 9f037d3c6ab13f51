#include "run_presenter.hpp"

#include "interrupt.hpp"

namespace dadadev::cli {

void RunPresenter::print(std::string_view message) {
  if (progress_) progress_->clear();
  out_ << message << '\n';
  // A log read live is shown line by line; one going to a file or a pipe is
  // handed over at most 0.1 s after its line (a call to the system per line
  // would cost a walk of small files a tenth of its time).
  const auto now = std::chrono::steady_clock::now();
  if (terminal_.out_is_terminal || now - last_flush_ >= kLogFlushInterval) {
    out_.flush();
    last_flush_ = now;
  }
}

LogCallback RunPresenter::log() {
  return [this](std::string_view message) { print(message); };
}

RecoveryProgressCallback RunPresenter::on_progress() {
  if (!terminal_.err_is_terminal) return {};
  return [this](const RecoveryProgress& progress) {
    if (!progress_) progress_.emplace(err_);  // the rate is measured from the first report
    progress_->update(progress);
  };
}

void RunPresenter::clear_progress() {
  if (progress_) progress_->clear();
  out_.flush();
}

int RunPresenter::refuse(std::string_view why) {
  err_ << "error: " << why << '\n';
  return kExitUsage;
}

int RunPresenter::interruption_status() const {
  const int status = terminal_.interruption != nullptr ? terminal_.interruption->status() : 0;
  return status != 0 ? status : kExitInterrupted;
}

}  // namespace dadadev::cli
