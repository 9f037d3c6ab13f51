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

#include "dadadev/keystream.hpp"

namespace dadadev {

/// A keystream file could not be written, read, or was refused. what() is a
/// complete sentence fit to show the user.
class KeystreamFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SavedKeystream {
  Keystream keystream;
  std::string suffix;
};

/// Writes `keystream` and `suffix` to `path`, replacing a file of that name
/// only once the new one is complete. Only proved keystreams can be saved:
/// a full block whose bytes do not repeat every KEYSTREAM_PERIOD bytes, an
/// empty keystream or an empty suffix is refused.
void save_keystream_file(const std::filesystem::path& path, const Keystream& keystream, std::string_view suffix);

/// Reads a file written by save_keystream_file. Each full block comes back as
/// its KEYSTREAM_PERIOD-byte cycle, which decrypts and covers exactly as the
/// saved block did; short blocks come back whole. Throws KeystreamFileError for
/// a file that cannot be read, is not a keystream file, is of an unknown
/// version, is truncated or has been altered.
[[nodiscard]] SavedKeystream load_keystream_file(const std::filesystem::path& path);

}  // namespace dadadev
