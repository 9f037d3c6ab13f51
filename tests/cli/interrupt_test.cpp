// How signals (POSIX) and console control events (Windows) reach a run:
// the handlers are called as the system calls them.

#include "interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using dadadev::CancelToken;
using dadadev::cli::InterruptHandlers;
using dadadev::cli::Interruption;

// Stands in for ending the process: a test cannot survive the real one.
std::atomic<int> ended_with{0};
void record_end(int status) noexcept { ended_with.store(status); }

#ifndef _WIN32

struct SignalCase {
  const char* name;
  int signal;
  int status;
  int other_signal;
  int other_status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringARun : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringARun, TheFirstCancelsWithItsStatusAndTheNextEndsTheProcess) {
  ended_with = 0;
  Interruption interruption(&record_end);
  const InterruptHandlers handlers(interruption);
  const CancelToken token = interruption.begin_run();

  // raise() returns once the handler has run.
  ASSERT_EQ(std::raise(GetParam().signal), 0);
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(interruption.status(), GetParam().status);
  EXPECT_EQ(ended_with, 0) << "the first signal lets the run stop by itself";

  ASSERT_EQ(std::raise(GetParam().other_signal), 0);
  EXPECT_EQ(ended_with, GetParam().other_status) << "a second signal ends the process at once";
  EXPECT_EQ(interruption.status(), GetParam().status) << "the run still exits with the first one's status";
  interruption.end_run();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringARun,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130, SIGTERM, 143},
                                           SignalCase{"Terminate", SIGTERM, 143, SIGINT, 130}),
                         [](const auto& info) { return std::string(info.param.name); });

// Outside a run (the disclaimer's question, another command, after the run)
// a signal does what it would do without the handlers.
struct OutsideCase {
  const char* name;
  int signal;
  bool after_a_run;
};

void PrintTo(const OutsideCase& c, std::ostream* os) { *os << c.name; }

class SignalOutsideARunDeathTest : public ::testing::TestWithParam<OutsideCase> {};

TEST_P(SignalOutsideARunDeathTest, TakesTheDefaultAction) {
  const OutsideCase c = GetParam();
  EXPECT_EXIT(
      {
        Interruption interruption(&record_end);
        const InterruptHandlers handlers(interruption);
        if (c.after_a_run) {
          (void)interruption.begin_run();
          interruption.end_run();
        }
        std::raise(c.signal);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(c.signal), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalOutsideARunDeathTest,
                         ::testing::Values(OutsideCase{"InterruptBeforeARun", SIGINT, false},
                                           OutsideCase{"TerminateBeforeARun", SIGTERM, false},
                                           OutsideCase{"InterruptAfterTheRun", SIGINT, true},
                                           OutsideCase{"TerminateAfterTheRun", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

using Handler = void (*)(int);

Handler handler_of(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  return current.sa_handler;
}

TEST(InterruptHandlers, LeaveAnIgnoredSignalIgnoredAndPutThePreviousHandlingBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved_interrupt {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &saved_interrupt), 0);
  const Handler terminate_before = handler_of(SIGTERM);
  ASSERT_NE(terminate_before, &dadadev::cli::signal_handler);
  {
    Interruption interruption(&record_end);
    const InterruptHandlers handlers(interruption);
    // Started in the background without job control: Ctrl+C is not for us.
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    EXPECT_EQ(handler_of(SIGTERM), &dadadev::cli::signal_handler);
  }
  EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
  EXPECT_EQ(handler_of(SIGTERM), terminate_before);
  sigaction(SIGINT, &saved_interrupt, nullptr);
}

#else

struct ConsoleCase {
  const char* name;
  DWORD event;
  BOOL handled;
  int status;  // 0: left to the next handler, nothing cancelled
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleEventDuringARun : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleEventDuringARun, MapsToTheStatusOfItsSignal) {
  ended_with = 0;
  Interruption interruption(&record_end);
  const InterruptHandlers handlers(interruption);
  const CancelToken token = interruption.begin_run();

  EXPECT_EQ(dadadev::cli::console_control_handler(GetParam().event), GetParam().handled);
  EXPECT_EQ(token.cancelled(), GetParam().status != 0);
  EXPECT_EQ(interruption.status(), GetParam().status);
  EXPECT_EQ(ended_with, 0) << "the first event lets the run stop by itself";

  if (GetParam().status != 0) {
    EXPECT_EQ(dadadev::cli::console_control_handler(CTRL_C_EVENT), TRUE);
    EXPECT_EQ(ended_with, 130) << "a second event ends the process at once, with its own status";
    EXPECT_EQ(interruption.status(), GetParam().status);
  }
  interruption.end_run();
}

INSTANTIATE_TEST_SUITE_P(Events, ConsoleEventDuringARun,
                         ::testing::Values(ConsoleCase{"CtrlC", CTRL_C_EVENT, TRUE, 130},
                                           ConsoleCase{"CtrlBreak", CTRL_BREAK_EVENT, TRUE, 143},
                                           ConsoleCase{"Logoff", CTRL_LOGOFF_EVENT, FALSE, 0},
                                           ConsoleCase{"Shutdown", CTRL_SHUTDOWN_EVENT, FALSE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleClose, WaitsForTheRunToCleanUpThenEndsTheProcessWith143) {
  using namespace std::chrono_literals;
  ended_with = 0;
  Interruption interruption(&record_end);
  const InterruptHandlers handlers(interruption);
  const CancelToken token = interruption.begin_run();

  // The run sees the token, cleans up and returns a moment later.
  std::atomic<bool> ended_early{false};
  std::thread run([&] {
    while (!token.cancelled()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    ended_early = ended_with.load() != 0;
    interruption.end_run();
  });
  const auto started = std::chrono::steady_clock::now();
  const BOOL handled = dadadev::cli::console_control_handler(CTRL_CLOSE_EVENT);
  const auto waited = std::chrono::steady_clock::now() - started;
  run.join();

  EXPECT_EQ(handled, TRUE);
  EXPECT_FALSE(ended_early) << "the process must not end before the run has cleaned up";
  EXPECT_EQ(ended_with, 143);
  EXPECT_EQ(interruption.status(), 143);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, dadadev::cli::kCloseWait);
}

TEST(ConsoleEventOutsideARun, IsLeftToTheDefaultHandler) {
  ended_with = 0;
  Interruption interruption(&record_end);
  const InterruptHandlers handlers(interruption);
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT})
    EXPECT_EQ(dadadev::cli::console_control_handler(event), FALSE) << event;

  const CancelToken token = interruption.begin_run();
  interruption.end_run();
  EXPECT_EQ(dadadev::cli::console_control_handler(CTRL_C_EVENT), FALSE) << "after the run";
  EXPECT_FALSE(token.cancelled());
  EXPECT_EQ(ended_with, 0);
}

#endif

}  // namespace
