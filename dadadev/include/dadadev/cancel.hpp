#pragma once
// Asking a long operation to stop: a flag that the operation polls at its
// safe points (between files, between buffers), never in the middle of a
// write.

#include <atomic>

namespace dadadev {

/// What an operation is given to poll. A default token is never cancelled.
class CancelToken {
 public:
  CancelToken() noexcept = default;

  [[nodiscard]] bool cancelled() const noexcept { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }

 private:
  friend class CancelSource;
  explicit CancelToken(const std::atomic<bool>* flag) noexcept : flag_(flag) {}

  const std::atomic<bool>* flag_ = nullptr;
};

/// Owns the flag. cancel() only stores to a lock-free atomic, so a signal
/// handler or a console control handler may call it. The source must
/// outlive every token taken from it.
class CancelSource {
 public:
  CancelSource() noexcept = default;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
  /// Ready for the next run.
  void reset() noexcept { flag_.store(false, std::memory_order_relaxed); }
  [[nodiscard]] bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }
  [[nodiscard]] CancelToken token() const noexcept { return CancelToken(&flag_); }

 private:
  static_assert(std::atomic<bool>::is_always_lock_free, "cancel() must be safe in a signal handler");
  std::atomic<bool> flag_{false};
};

}  // namespace dadadev
