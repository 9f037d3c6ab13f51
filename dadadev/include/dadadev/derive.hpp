#pragma once
// Keystream derivation from a known cleartext and its encrypted copy.

#include <filesystem>
#include <optional>
#include <string>

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/log.hpp"

namespace dadadev {

/// A proved keystream with the encryption suffix Krel appended to file
/// names. Both members are present on success, both absent otherwise.
struct KeystreamResult {
  std::optional<Keystream> keystream;
  std::optional<std::string> suffix;  ///< UTF-8, e.g. ".Krel"
  /// The last block is not proved: the pair holds fewer than two cycles
  /// (1024 bytes) of its chunk. Only ever set when asked for (accept_unproved).
  bool last_block_unproved = false;

  [[nodiscard]] bool found() const noexcept { return keystream.has_value() && suffix.has_value(); }

  /// The keystream with its suffix, every block of `origin` (the pair's
  /// encrypted file, the stock files) but a last block not proved, which is
  /// marked so (UNPROVED_PAIR_EVIDENCE). No block when nothing was found.
  [[nodiscard]] KnownKeystream known(const BlockOrigin& origin) const&;
  [[nodiscard]] KnownKeystream known(const BlockOrigin& origin) &&;
};

/// Reads the pair, derives its keystream, proves it by a trial decryption
/// compared by SHA-1 and takes the suffix from the two file names. A chunk
/// proves its block only where the pair holds two cycles of it (1024 bytes)
/// or more: a shorter pair is its own keystream whatever its two files are,
/// so it proves nothing ("Verification INCONCLUSIVE") and the short last
/// chunk of a longer pair is left out. With `accept_unproved` such a block is
/// kept and `last_block_unproved` says so. Every step
/// is reported through `log_callback`. The files are read chunk by chunk:
/// memory stays near the size of the keystream, whatever the pair's size.
/// Failures to open or read either file are logged and give an empty result;
/// only regular files are read (a FIFO or a device is refused at once).
[[nodiscard]] KeystreamResult derive_keystream_from_files(const std::filesystem::path& cleartext_path,
                                                          const std::filesystem::path& encrypted_path,
                                                          const LogCallback& log_callback = {},
                                                          bool accept_unproved = false);

}  // namespace dadadev
