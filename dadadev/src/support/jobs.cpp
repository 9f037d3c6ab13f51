#include "dadadev/jobs.hpp"

#include <algorithm>
#include <thread>

namespace dadadev {

unsigned default_walk_jobs() {
  // Beyond the cores, a thread or two more: a file handled mostly waits on
  // the file system (opening, creating, renaming), not on a core.
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  return std::min(cores + 2, 16U);
}

}  // namespace dadadev
