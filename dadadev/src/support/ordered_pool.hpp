#pragma once
// Work done by several threads, its results taken in the order it was given:
// files handled at once and still logged, counted and reported in walk order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <pthread.h>

#include <csignal>
#endif

namespace dadadev::detail {

/// Runs the jobs given to submit() on `threads` workers and hands each result
/// to `finish` on the submitting thread, in submission order, whatever order
/// the jobs end in. At most `in_flight` jobs are given and not yet finished:
/// submit() waits (finishing what it can) while that many are, so memory
/// stays bounded however many jobs come. A job that throws has its exception
/// thrown by submit() or drain() at its turn, after the jobs before it were
/// finished. With one thread the jobs run on the submitting thread, one by
/// one, as plain calls. Destroyed before drain(), the pool waits for the jobs
/// running and drops the others, unfinished.
template <class Result>
class OrderedPool {
 public:
  using Job = std::function<Result()>;
  using Finish = std::function<void(Result&)>;

  OrderedPool(unsigned threads, std::size_t in_flight, Finish finish)
      : finish_(std::move(finish)), in_flight_(in_flight == 0 ? 1 : in_flight) {
    if (threads > 1) {
#ifndef _WIN32
      // Signals stay with the caller's threads: a front end's handler (a
      // first Ctrl+C cancels, a second one ends the program) sees them in the
      // order they come. The workers inherit the mask in force when made.
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &before);
#endif
      for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
#ifndef _WIN32
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
#endif
    }
  }

  ~OrderedPool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  void submit(Job job) {
    if (workers_.empty()) {
      Result result = job();
      finish_(result);
      return;
    }
    std::unique_lock lock(mutex_);
    while (slots_.size() >= in_flight_) finish_front(lock);
    slots_.push_back(Slot{std::move(job), std::nullopt, nullptr, false});
    lock.unlock();
    work_ready_.notify_one();
  }

  /// While submit() or drain() waits for a job, `tick` is called on the
  /// waiting thread every `interval` (to report progress during long jobs).
  void on_wait(std::function<void()> tick, std::chrono::milliseconds interval) {
    tick_ = std::move(tick);
    tick_interval_ = interval;
  }

  /// Waits for every job given and finishes each, in order.
  void drain() {
    std::unique_lock lock(mutex_);
    while (!slots_.empty()) finish_front(lock);
  }

 private:
  struct Slot {
    Job job;
    std::optional<Result> result;
    std::exception_ptr error;
    bool done;
  };

  // Waits for the oldest job, takes it off and finishes it unlocked.
  void finish_front(std::unique_lock<std::mutex>& lock) {
    const auto front_done = [this] { return slots_.front().done; };
    if (!tick_) {
      job_done_.wait(lock, front_done);
    } else {
      while (!job_done_.wait_for(lock, tick_interval_, front_done)) {
        lock.unlock();
        tick_();
        lock.lock();
      }
    }
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++first_;
    lock.unlock();
    if (slot.error) {
      lock.lock();
      std::rethrow_exception(slot.error);
    }
    try {
      finish_(*slot.result);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || next_ < first_ + slots_.size(); });
      if (stopping_) return;
      // References into a deque survive pushes at the back and pops at the
      // front of other elements; only this worker touches this slot now.
      Slot& slot = slots_[next_ - first_];
      ++next_;
      lock.unlock();
      std::optional<Result> result;
      std::exception_ptr error;
      try {
        result.emplace(slot.job());
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      slot.result = std::move(result);
      slot.error = error;
      slot.done = true;
      job_done_.notify_all();
    }
  }

  Finish finish_;
  std::function<void()> tick_;
  std::chrono::milliseconds tick_interval_{0};
  const std::size_t in_flight_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Slot> slots_;  // given and not yet finished, oldest first
  std::size_t first_ = 0;   // the number of the oldest slot
  std::size_t next_ = 0;    // the number of the next slot to start
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace dadadev::detail
