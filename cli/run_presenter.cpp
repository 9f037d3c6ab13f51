#include "run_presenter.hpp"

#include "interrupt.hpp"

namespace dadadev::cli {

void RunPresenter::print(std::string_view message) {
  if (progress_) progress_->clear();
  out_ << message << '\n' << std::flush;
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
