#pragma once
// Derive-and-verify on two buffers in memory; shared with the catalogue search.

#include <filesystem>
#include <optional>
#include <string_view>

#include "dadadev/derive.hpp"
#include "dadadev/keystream.hpp"
#include "log_forwarder.hpp"

namespace dadadev::detail {

/// Returns the keystream only when decrypting `encrypted_data` with it
/// reproduces `cleartext_data` (compared by SHA-1), without the block of a
/// chunk the pair holds fewer than kShortestProof bytes of (none at all for
/// a pair shorter than that: inconclusive). Logs exactly one verdict
/// through `log_msg`, plus "Verifying keystream..." before a verification.
[[nodiscard]] std::optional<Keystream> _derive_keystream(ByteView cleartext_data, ByteView encrypted_data,
                                                         std::string_view cleartext_label,
                                                         std::string_view encrypted_label,
                                                         const LogForwarder& log_msg);

/// derive_keystream_from_files; with `whole_blocks` false each block keeps
/// one cycle of its chunk (see PairProver), for sources merged by the cycle.
[[nodiscard]] KeystreamResult derive_from_files(const std::filesystem::path& cleartext_path,
                                                const std::filesystem::path& encrypted_path,
                                                const LogCallback& log_callback, bool whole_blocks,
                                                bool accept_unproved = false);

}  // namespace dadadev::detail
