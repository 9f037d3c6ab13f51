#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dadadev/bytes.hpp"
#include "input_file.hpp"

namespace dadadev::detail {

/// is_encrypted on a file already open and positioned at its start, so that
/// the tree walk opens each file once.
[[nodiscard]] bool judge_encrypted(InputFile& file, double entropy_threshold, std::size_t bytes_to_read,
                                   std::optional<std::string_view> expected_extension);

/// The same judgement on a file's leading bytes already read: `leading` holds
/// at least the first 4,096 and the first `bytes_to_read` bytes of a file of
/// `size` bytes (all of a shorter one).
[[nodiscard]] bool judge_encrypted(ByteView leading, std::uint64_t size, double entropy_threshold,
                                   std::size_t bytes_to_read, std::optional<std::string_view> expected_extension);

}  // namespace dadadev::detail
