#pragma once
// Recognises a file type from the leading bytes of a file, without its name.

#include <cstddef>
#include <cstdint>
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

/// True when `head` matches a type the table names with `extension` (any
/// letter case, leading dot).
[[nodiscard]] bool signature_matches(ByteView head, std::string_view extension);

/// True when some type of the table is named with `extension` (lower case,
/// leading dot) and the extension is not one that many formats share (such
/// as ".dat", ".db", ".ts"): a head of such a file that matches none is not one.
[[nodiscard]] bool has_signature(std::string_view extension);

/// A byte that every file of a type stands with at a fixed place.
struct FixedByte {
  std::size_t offset;
  std::uint8_t value;
};

/// The leading bytes that every file named with `extension` (lower case,
/// leading dot) holds, by the table: the bytes that all the types listed
/// with that extension agree on, at the same places. Empty when a type of
/// that extension has no fixed bytes or the types disagree, and for an
/// extension that many formats share (see has_signature).
[[nodiscard]] std::vector<FixedByte> fixed_leading_bytes(std::string_view extension);

}  // namespace dadadev::detail
