#pragma once
// How the library reports progress.

#include <functional>
#include <string_view>

namespace dadadev {

/// Receives one message (UTF-8, may hold line breaks) at a time, in order.
/// An empty LogCallback means "no callback": messages then go to standard
/// output, one per line.
using LogCallback = std::function<void(std::string_view message)>;

}  // namespace dadadev
