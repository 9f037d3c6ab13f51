#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "input_file.hpp"

namespace dadadev::detail {

/// is_encrypted on a file already open and positioned at its start, so that
/// the tree walk opens each file once.
[[nodiscard]] bool judge_encrypted(InputFile& file, double entropy_threshold, std::size_t bytes_to_read,
                                   std::optional<std::string_view> expected_extension);

}  // namespace dadadev::detail
