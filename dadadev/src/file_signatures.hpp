#pragma once
// Recognises a file type from the leading bytes of a file, without its name.

#include <string_view>
#include <vector>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

/// The usual extensions (lower case, leading dot, e.g. ".png") of every file
/// type whose signature `head` matches, each listed once; empty when nothing
/// matches, an empty `head` included. `head` is the first bytes of a file,
/// normally up to 4096; only those bytes are read. A container gives the
/// extensions of the formats built on it (a ZIP header gives ".docx", ".jar",
/// ...). Short or common signatures are accepted only with the structure that
/// follows them, so that random bytes, such as an encrypted file's, match
/// nothing except by a vanishingly small chance. The views point to static
/// storage.
[[nodiscard]] std::vector<std::string_view> candidate_extensions(ByteView head);

}  // namespace dadadev::detail
