#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <ostream>

namespace dadadev::cli {

/// Adds `derive` to `app`. The returned function runs it once parsed.
std::function<int()> add_derive_command(CLI::App& app, std::ostream& out, std::ostream& err);

}  // namespace dadadev::cli
