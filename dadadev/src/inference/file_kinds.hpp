#pragma once
// What kind of file the inference learns from, by the name's extension or by
// the decrypted leading bytes: the kind decides what its bytes may show.

#include <cstdint>
#include <string_view>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

/// Zero-padded kinds (programs, libraries, databases, disk images, mail
/// stores) are the files whose repeated windows count as zero runs.
/// Text kinds (by extension) check the first chunk's cycle: decrypted, they
/// must read as text at every position.
enum class FileKind : std::uint8_t { other, zero_padded, text };

/// The kind of a file by the extension of its name without the suffix
/// (lower case, leading dot).
[[nodiscard]] FileKind kind_by_extension(std::string_view extension);

/// The kind of a file by its decrypted leading bytes (up to 4096), when they
/// name a type; else `by_name`.
[[nodiscard]] FileKind kind_by_content(ByteView decrypted_head, FileKind by_name);

}  // namespace dadadev::detail
