#pragma once
// Where --save may write a keystream file: checked before anything is read
// (against the library's write_guard of the request), and again by the
// library when the file takes its name.

#include <string>

namespace dadadev::cli {

/// The line for a refused --save: "cannot save the keystream to FILE: REASON".
[[nodiscard]] std::string save_refusal(const std::string& target, const std::string& reason);

}  // namespace dadadev::cli
