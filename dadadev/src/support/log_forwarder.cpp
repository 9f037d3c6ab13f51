#include "log_forwarder.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace dadadev::detail {

void LogForwarder::operator()(std::string_view message) const {
  if (callback_) {
    callback_(message);
    return;
  }
  errno = 0;
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  // A log that cannot be written stops the operation.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "cannot write the log to standard output");
}

}  // namespace dadadev::detail
