#include "log_forwarder.hpp"

#include <cstdio>

namespace dadadev::detail {

void LogForwarder::operator()(std::string_view message) const {
  if (callback_) {
    callback_(message);
    return;
  }
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace dadadev::detail
