#pragma once
// Where --save may write a keystream file: checked before anything is read,
// and again by the library when the file takes its name.

#include <string>

#include "dadadev/safe_file.hpp"
#include "source_options.hpp"

namespace dadadev::cli {

/// What a saved keystream of `recover`/`keystream START` must not replace:
/// the pairs' and keystream files, files below START, the reference folders
/// and the Windows root.
[[nodiscard]] WriteGuard sources_guard(const std::string& start, const SourceOptions& options);

/// The line for a refused --save: "cannot save the keystream to FILE: REASON".
[[nodiscard]] std::string save_refusal(const std::string& target, const std::string& reason);

}  // namespace dadadev::cli
