#pragma once
// Sizes as people read them, for log lines and progress.

#include <string>

namespace dadadev {

/// "1.5 GiB", "730.0 KiB", "12 B".
[[nodiscard]] std::string human_bytes(double bytes);

}  // namespace dadadev
