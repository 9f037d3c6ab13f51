#pragma once
// Whether the process runs with administrator rights.

#include <optional>

namespace zavoridurivoz {

/// true: elevated; false: not elevated; nothing: cannot tell.
[[nodiscard]] std::optional<bool> _is_admin();

/// The probe the admin notice asks; _is_admin unless replaced.
using AdminProbe = std::optional<bool> (*)();

/// Replaces the notice's probe (nullptr restores _is_admin). The program
/// itself never calls this: it is how the window's tests stand in for a
/// process without rights.
void set_admin_probe(AdminProbe probe) noexcept;

}  // namespace zavoridurivoz
