#pragma once
// Structures of common file formats that carry their own checksums, found in a
// file's head decrypted with a candidate keystream: a checksum that matches
// proves the bytes it covers were decrypted right, one that does not proves
// some byte of them was not.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

enum class FormatKind { zip_member, png_chunk, gzip_member, pe_image };

/// One checked structure.
///
/// passed: every check value the structure stores matched (CRC-32 and, where
/// the format stores them, sizes), so [begin, end) was decrypted right, but for
/// a chance of 2^-32 and these bytes, which nothing checks:
/// - ZIP member: the local header's version and flag fields (bytes 4-7), its
///   time and date (10-13), the file name and the extra field (but for the
///   ZIP64 sizes of a member without data descriptor); with a data descriptor
///   (flag bit 3) also the header's CRC and size fields (14-25), which writers
///   leave zero then.
/// - gzip member: without a header CRC (FHCRC), the flag's text bit, the time,
///   XFL and OS bytes, the extra field, the name and the comment; with one, the
///   whole header is checked, but only by 16 bits.
/// - PNG chunk: none (the 8-byte signature before the first chunk is in no
///   range).
/// They sit inside the range rather than splitting it into pieces. Deflate
/// data (ZIP and gzip members) is proven through what it inflates to, so a
/// compressed byte whose change leaves that the same passes too: bits the
/// decoder skips (padding after a stored block's header and after the last
/// block) and a match distance that points at an equal string. Of random
/// changes to one byte of zlib's output, about 1 in 1000 (fast level, text)
/// to 1 in 25000 (stored blocks) go unseen. A wrong keystream byte spoils the
/// byte at its place in every cycle the range covers, and each must go unseen.
///
/// !passed: some byte of [begin, end) is wrong, provided the original file was
/// well formed. A failure is reported only where the structure's place is
/// itself proven (the start of the file, or right after a structure that
/// passed), because a structure found through a wrong length field may be
/// right bytes read at the wrong place. When a failing structure's own end
/// cannot be found (a deflate stream that breaks off), the range ends where
/// decoding stopped and nothing after it is parsed.
struct FormatCheck {
  FormatKind kind;
  std::uint64_t begin;  // offset in the file of the first byte the check proves
  std::uint64_t end;    // one past the last
  bool passed;          // the stored checksum matched

  friend bool operator==(const FormatCheck&, const FormatCheck&) = default;
};

/// Bounds on the work of one call, whatever the bytes claim.
struct FormatLimits {
  /// A member inflating to more gets no check: a ZIP member whose end is
  /// known otherwise (sizes in its header, a signed descriptor) is stepped
  /// over, anything else ends the parse.
  std::uint64_t inflated_per_member = std::uint64_t{64} << 20;
  /// Inflated bytes of all members together; the parse ends when spent.
  std::uint64_t inflated_per_call = std::uint64_t{1} << 30;
  /// Structures visited (checked or stepped over); the parse ends there.
  std::size_t structures = 100000;
};

/// Every checkable structure lying wholly inside `head` (the first head.size()
/// bytes of a file, decrypted with a candidate keystream; the file may be
/// longer), in file order. Recognised by content, never by name: a ZIP local
/// file header at offset 0 and the members that follow it (stored and
/// deflate, with or without data descriptor, ZIP64 sizes), a PNG signature and
/// its chunks up to IEND, a gzip member and the members that follow. Stops at
/// the first structure that does not parse or that runs past the end of
/// `head`. A ZIP member that is encrypted or uses another method is stepped
/// over when its header gives its size; a stored member with a descriptor is
/// ended by the descriptor's signature (one without ends the parse). Garbage gives an empty or short list;
/// memory stays small (inflating goes through a fixed buffer).
[[nodiscard]] std::vector<FormatCheck> format_checks(ByteView head, const FormatLimits& limits);
[[nodiscard]] std::vector<FormatCheck> format_checks(ByteView head);

/// A PE image (program or library), `file` being the whole of it decrypted:
/// its headers and section table must be plausible (a known optional header
/// of its own size, 1 to 96 sections whose raw data lie inside the file) and,
/// where the file sets one (Windows' own files do), its image checksum must
/// hold. The check covers the whole file, but a 16-bit checksum proves
/// little: a pass is no proof, a failure rejects. None for a file that is no
/// PE image (no "MZ" and "PE\0\0" where they belong).
[[nodiscard]] std::optional<FormatCheck> pe_image_check(ByteView file);

}  // namespace dadadev::detail
