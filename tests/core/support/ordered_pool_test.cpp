// Jobs run at once, finished in the order they were given.

#include "ordered_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using dadadev::detail::OrderedPool;
using namespace std::chrono_literals;

class OrderedPoolThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(OrderedPoolThreads, FinishesInTheOrderGivenWhateverOrderTheJobsEndIn) {
  std::vector<int> finished;
  std::atomic<int> running{0}, most_running{0};
  {
    OrderedPool<int> pool(GetParam(), 4, [&finished](int& value) { finished.push_back(value); });
    for (int i = 0; i < 24; ++i)
      pool.submit([i, &running, &most_running] {
        const int now = ++running;
        for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
        }
        // Later jobs end first within each group of four.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (3 - i % 4)));
        --running;
        return i;
      });
    pool.drain();
  }
  std::vector<int> expected(24);
  for (int i = 0; i < 24; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(finished, expected);
  EXPECT_LE(most_running.load(), static_cast<int>(std::min(GetParam(), 4U))) << "at most the threads, at most in flight";
  if (GetParam() > 1) {
    EXPECT_GT(most_running.load(), 1) << "the jobs ran at once";
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, OrderedPoolThreads, ::testing::Values(1U, 2U, 4U, 8U));

TEST(OrderedPool, OneThreadRunsEachJobOnTheCallerAsAPlainCall) {
  std::vector<std::thread::id> ran;
  OrderedPool<int> pool(1, 8, [](int&) {});
  for (int i = 0; i < 3; ++i)
    pool.submit([&ran] {
      ran.push_back(std::this_thread::get_id());
      return 0;
    });
  EXPECT_EQ(ran, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(OrderedPool, AJobsExceptionComesAtItsTurnAfterTheJobsBeforeIt) {
  std::vector<int> finished;
  OrderedPool<int> pool(3, 8, [&finished](int& value) { finished.push_back(value); });
  pool.submit([] {
    std::this_thread::sleep_for(20ms);
    return 1;
  });
  pool.submit([]() -> int { throw std::runtime_error("second"); });
  pool.submit([] { return 3; });
  EXPECT_THROW(pool.drain(), std::runtime_error);
  EXPECT_EQ(finished, std::vector<int>{1});
  pool.drain();
  EXPECT_EQ(finished, (std::vector<int>{1, 3})) << "the pool goes on after it";
}

TEST(OrderedPool, DestroyedBeforeDrainItWaitsForRunningJobsAndFinishesNone) {
  std::atomic<int> started{0};
  int finished = 0;
  {
    OrderedPool<int> pool(2, 16, [&finished](int&) { ++finished; });
    for (int i = 0; i < 10; ++i)
      pool.submit([&started] {
        ++started;
        std::this_thread::sleep_for(5ms);
        return 0;
      });
  }
  EXPECT_EQ(finished, 0);
  EXPECT_LT(started.load(), 10) << "jobs not yet begun are dropped";
}

}  // namespace
