#pragma once
// The per-call forwarder through which every library message goes.

#include <string_view>

#include "dadadev/log.hpp"

namespace dadadev::detail {

/// Hands each message unchanged to the call's callback, or, when the call
/// got none, writes it to standard output followed by a line break. Each
/// message is delivered before the operation goes on; standard output that
/// fails throws std::system_error, which stops the operation.
class LogForwarder {
 public:
  explicit LogForwarder(const LogCallback& callback) noexcept : callback_(callback) {}
  void operator()(std::string_view message) const;

 private:
  const LogCallback& callback_;
};

}  // namespace dadadev::detail
