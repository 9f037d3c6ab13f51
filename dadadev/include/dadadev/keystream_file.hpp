#pragma once
// Saved keystreams: derive once, decrypt elsewhere.
//
// The format is described in docs/keystream-file-format.md. A file is written
// whole to a temporary name and renamed into place, and it is only ever
// accepted back when its magic, version, structure and digest all check out.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "dadadev/block_origin.hpp"
#include "dadadev/error.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/safe_file.hpp"

namespace dadadev {

/// A keystream file could not be written, read, or was refused. what() is a
/// complete sentence fit to show the user; the kind is bad_input (a damaged
/// file, a keystream that cannot be saved) unless the system failed.
class KeystreamFileError : public Error {
 public:
  explicit KeystreamFileError(const std::string& what, std::filesystem::path path = {},
                              ErrorKind kind = ErrorKind::bad_input)
      : Error(kind, what, std::move(path)) {}
};

/// The target of a save was refused (see safe_file.hpp): nothing was
/// written. reason() is the refusal's clause ("it is a symbolic link").
class KeystreamTargetError : public KeystreamFileError {
 public:
  KeystreamTargetError(const std::string& what, std::string reason, std::filesystem::path path = {})
      : KeystreamFileError(what, std::move(path), ErrorKind::unsafe_target), reason_(std::move(reason)) {}
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

/// Writes `keystream`, `suffix` and each block's origin to `path` (always in
/// the format's version 2) through SafeFileWriter, readable by its owner
/// alone, replacing a file of that name only once the new one is complete.
/// A target `guard` refuses (or one named with `suffix`) throws
/// KeystreamTargetError, before anything is written or at the final rename. Refused with KeystreamFileError: an empty keystream, an
/// empty suffix, a block longer than a chunk, a full block whose bytes do not
/// repeat every KEYSTREAM_PERIOD bytes (every block of a Krel keystream does,
/// proved or inferred), `origins` of another count than `keystream`, an empty
/// block whose source is not none, a non-empty block whose source is none, a
/// source outside BlockSource, and evidence longer than 65535 bytes or holding
/// a NUL. Empty blocks between covered ones (gaps) are saved as they are.
void save_keystream_file(const std::filesystem::path& path, const Keystream& keystream, std::string_view suffix,
                         const KeystreamOrigins& origins, const WriteGuard& guard = {});

/// The same with a keystream's blocks, their origins and its suffix.
void save_keystream_file(const std::filesystem::path& path, const KnownKeystream& keystream,
                         const WriteGuard& guard = {});

/// Reads a file written by save_keystream_file, of version 1 or 2. Each full
/// block comes back as its KEYSTREAM_PERIOD-byte cycle, which decrypts and
/// covers exactly as the saved block did; short blocks come back whole. A
/// version 1 file records no origins: each of its non-empty blocks comes back
/// as BlockSource::pair (version 1 saved proved pairs alone) and each empty
/// one as none, all with empty evidence. Throws KeystreamFileError for a file
/// that cannot be read, is not a regular file, is not a keystream file, is of
/// an unknown version, is larger than its block lengths allow, is truncated
/// or has been altered. Read a block at a time: the memory taken is about
/// what the file holds, never the file twice. An empty block's source is
/// none, any other block's is not; the suffix is never empty.
[[nodiscard]] KnownKeystream load_keystream_file(const std::filesystem::path& path);

}  // namespace dadadev
