#include "interrupt.hpp"

#include <cstdlib>
#include <memory>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <type_traits>
#else
#include <csignal>
#endif

namespace dadadev::cli {

namespace {

// Where the handlers send their requests. A lock-free atomic: a signal
// handler reads it.
std::atomic<Interruption*> handler_target{nullptr};
static_assert(std::atomic<Interruption*>::is_always_lock_free);

}  // namespace

CancelToken Interruption::begin_run() noexcept {
  status_.store(0);
  cancel_.reset();
  state_.store(running);
  return cancel_.token();
}

void Interruption::end_run() noexcept { state_.store(ended); }

bool Interruption::request(int status) noexcept {
  if (state_.load() != running) return false;
  int none = 0;
  if (status_.compare_exchange_strong(none, status)) {
    cancel_.cancel();
    return true;
  }
  // Asked again: the user does not want to wait for the run to stop.
  end_process(status);
  return true;
}

bool Interruption::wait_for_end_of_run(std::chrono::milliseconds limit) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state_.load() == running) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Interruption::end_process_now(int status) noexcept { std::_Exit(status); }

#ifdef _WIN32

static_assert(std::is_same_v<decltype(&console_control_handler), PHANDLER_ROUTINE>);

BOOL WINAPI console_control_handler(DWORD event) {
  int status = 0;
  switch (event) {
    case CTRL_C_EVENT:
      status = kExitInterrupted;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      status = kExitTerminated;
      break;
    default:
      return FALSE;
  }
  Interruption* target = handler_target.load();
  // Without a run the default handler ends the process, as it always did.
  if (target == nullptr || !target->request(status)) return FALSE;
  if (event == CTRL_CLOSE_EVENT) {
    // The system ends the process as soon as this returns: let the run
    // remove its temporary file and log where it stopped, then end with the
    // status of the interruption rather than the system's.
    target->wait_for_end_of_run(kCloseWait);
    target->end_process(status);
  }
  return TRUE;
}

InterruptHandlers::InterruptHandlers(Interruption& target) {
  handler_target.store(&target);
  SetConsoleCtrlHandler(console_control_handler, TRUE);
}

InterruptHandlers::~InterruptHandlers() {
  SetConsoleCtrlHandler(console_control_handler, FALSE);
  handler_target.store(nullptr);
}

#else

void signal_handler(int number) {
  const int status = number == SIGINT ? kExitInterrupted : kExitTerminated;
  Interruption* target = handler_target.load();
  if (target != nullptr && target->request(status)) return;
  // No run to stop: the signal's default action, as without this handler.
  // The signal is blocked while its handler runs, so it strikes on return.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(number, &default_action, nullptr);
  raise(number);
}

struct InterruptHandlers::Saved {
  struct sigaction interrupt {};
  struct sigaction terminate {};
  bool interrupt_set = false;
  bool terminate_set = false;
};

namespace {

// Installs the handler for `number` unless the signal is ignored: a program
// started in the background without job control has SIGINT ignored, and
// must keep it so.
bool install(int number, struct sigaction& previous) {
  if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
  struct sigaction action {};
  action.sa_handler = signal_handler;
  // Each handler runs with both signals held, so that a second request is
  // handled after the first has been recorded.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  // A write to a pipe the signal interrupts goes on, not lost to EINTR.
  action.sa_flags = SA_RESTART;
  return sigaction(number, &action, nullptr) == 0;
}

}  // namespace

InterruptHandlers::InterruptHandlers(Interruption& target) : saved_(std::make_unique<Saved>()) {
  handler_target.store(&target);
  saved_->interrupt_set = install(SIGINT, saved_->interrupt);
  saved_->terminate_set = install(SIGTERM, saved_->terminate);
}

InterruptHandlers::~InterruptHandlers() {
  if (saved_->interrupt_set) sigaction(SIGINT, &saved_->interrupt, nullptr);
  if (saved_->terminate_set) sigaction(SIGTERM, &saved_->terminate, nullptr);
  handler_target.store(nullptr);
}

#endif

}  // namespace dadadev::cli
