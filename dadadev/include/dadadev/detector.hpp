#pragma once
// Does a file that bears the encryption suffix really hold Krel ciphertext?

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dadadev {

/// The detector's defaults: the entropy, in bits per byte, that a sample must
/// exceed to count as encrypted, and the sample's length (also the size below
/// which a file counts as encrypted).
inline constexpr double DEFAULT_ENTROPY_THRESHOLD = 7.0;
inline constexpr std::size_t DEFAULT_BYTES_TO_READ = 512;

/// Judges a file by its head alone, in three stages:
/// 1. with a non-empty `expected_extension` (dot included, any letter case):
///    if the file's first bytes still form a valid signature of a type with
///    that extension, it is cleartext;
/// 2. a file shorter than `bytes_to_read` counts as encrypted;
/// 3. otherwise it is encrypted when the Shannon entropy of its first
///    `bytes_to_read` bytes is strictly above `entropy_threshold` bits per byte.
/// A file that cannot be opened or read throws std::system_error whose what()
/// is the system's description of the failure; only a regular file is read
/// (a FIFO is refused at once, not waited on: "a FIFO (named pipe), not a
/// regular file").
[[nodiscard]] bool is_encrypted(const std::filesystem::path& filepath,
                                double entropy_threshold = DEFAULT_ENTROPY_THRESHOLD,
                                std::size_t bytes_to_read = DEFAULT_BYTES_TO_READ,
                                std::optional<std::string_view> expected_extension = std::nullopt);

}  // namespace dadadev
