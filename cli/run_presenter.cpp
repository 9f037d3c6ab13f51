#include "run_presenter.hpp"

#include <cerrno>
#include <system_error>
#include <string>

#include "interrupt.hpp"

namespace dadadev::cli {

LogUnwritable::LogUnwritable(int error)
    : std::runtime_error("the log could not be written to standard output" +
                         (error != 0 ? " (" + std::generic_category().message(error) + ")" : std::string()) +
                         ": the run stopped there; its last lines may be missing") {}

void RunPresenter::check_output() const {
  if (!out_) throw LogUnwritable(errno);
}

void RunPresenter::print(std::string_view message) {
  if (progress_) progress_->clear();
  // A log that cannot be written stops the run: a run whose log is lost
  // cannot tell its user what it did.
  errno = 0;
  out_ << message << '\n';
  check_output();
  // A log read live is shown line by line; one going to a file or a pipe is
  // handed over at most 0.1 s after its line (a call to the system per line
  // would cost a walk of small files a tenth of its time).
  const auto now = std::chrono::steady_clock::now();
  if (terminal_.out_is_terminal || now - last_flush_ >= kLogFlushInterval) {
    out_.flush();
    check_output();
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
  errno = 0;
  out_.flush();
  check_output();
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
