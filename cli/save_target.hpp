#pragma once
// Where --save may write a keystream file: checked before anything is read.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace dadadev::cli {

/// Why `target` cannot take a saved keystream, or empty: it names no file,
/// its folder does not exist, it is a folder, or it is one of `inputs`
/// (described as `inputs_text`, e.g. "one of the two files of the pair").
[[nodiscard]] std::string save_target_problem(const std::filesystem::path& target,
                                              std::span<const std::filesystem::path> inputs,
                                              std::string_view inputs_text);

}  // namespace dadadev::cli
