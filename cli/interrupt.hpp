#pragma once
// Stopping a recovery run from outside: SIGINT and SIGTERM on POSIX hosts,
// the console's control events on Windows, or a test. The first request
// cancels the run, which stops at its next safe point, removes its temporary
// file and logs where it stopped; a second request ends the process at once.
// Outside a run the program keeps the system's default handling.

#include <atomic>
#include <chrono>
#include <memory>

#include "dadadev/cancel.hpp"

namespace dadadev::cli {

inline constexpr int kExitInterrupted = 130;  ///< SIGINT; Ctrl+C on Windows
inline constexpr int kExitTerminated = 143;   ///< SIGTERM; Ctrl+Break or the console closed on Windows

/// Shared by the signal handlers and the run they stop. Every member a
/// handler touches is a lock-free atomic, so that a POSIX signal handler may
/// use it.
class Interruption {
 public:
  /// Ends the process with a status; must be async-signal-safe.
  using EndProcess = void (*)(int status) noexcept;

  /// `end_process` ends the process when a second request comes; tests pass
  /// one that records the status instead.
  explicit Interruption(EndProcess end_process = &end_process_now) noexcept : end_process_(end_process) {}
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  /// The run starts: requests cancel it from now on. Returns its token.
  [[nodiscard]] CancelToken begin_run() noexcept;
  /// The run has returned: it has cleaned up and logged its last line.
  void end_run() noexcept;

  /// A request to stop with `status`. During a run, the first one cancels
  /// it and the next ends the process; returns false when no run is going on
  /// (the caller then applies the system's default).
  bool request(int status) noexcept;

  /// The status of the first request of the current run; 0 without one.
  [[nodiscard]] int status() const noexcept { return status_.load(); }

  /// Waits until the run has returned, at most `limit`; true when it has.
  bool wait_for_end_of_run(std::chrono::milliseconds limit) const noexcept;

  /// Ends the process with `status` through the function given on construction.
  void end_process(int status) const noexcept { end_process_(status); }

  static void end_process_now(int status) noexcept;

 private:
  enum State : int { idle, running, ended };
  static_assert(std::atomic<int>::is_always_lock_free);

  CancelSource cancel_;
  std::atomic<int> state_{idle};
  std::atomic<int> status_{0};
  EndProcess end_process_;
};

/// Marks a run as going on for an interruption (if any), while it is.
class RunScope {
 public:
  explicit RunScope(Interruption* interruption) noexcept : interruption_(interruption) {
    if (interruption_ != nullptr) token_ = interruption_->begin_run();
  }
  ~RunScope() {
    if (interruption_ != nullptr) interruption_->end_run();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

  [[nodiscard]] CancelToken token() const noexcept { return token_; }

 private:
  Interruption* interruption_;
  CancelToken token_;
};

/// Routes the system's interruptions to `target` while it exists (SIGINT and
/// SIGTERM, or the console control events) and puts the previous handling
/// back when it goes. One at a time.
class InterruptHandlers {
 public:
  explicit InterruptHandlers(Interruption& target);
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;

 private:
#ifndef _WIN32
  struct Saved;
  std::unique_ptr<Saved> saved_;
#endif
};

#ifdef _WIN32
/// The console control handler: Ctrl+C stops the run with 130, Ctrl+Break
/// and closing the console with 143. Closing the console ends the process
/// when the handler returns, so that case waits (a few seconds at most) for
/// the run to clean up and then ends the process itself, with 143.
/// (BOOL WINAPI (DWORD), spelled without <windows.h> and its macros.)
int __stdcall console_control_handler(unsigned long event);

/// How long the handler of a closing console waits for the run.
inline constexpr std::chrono::milliseconds kCloseWait{4000};
#else
/// The handler of SIGINT and SIGTERM.
void signal_handler(int number);
#endif

}  // namespace dadadev::cli
