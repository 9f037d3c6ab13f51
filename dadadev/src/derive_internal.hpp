#pragma once
// Derive-and-verify on two buffers in memory; shared with the catalogue search.

#include <optional>
#include <string_view>

#include "dadadev/keystream.hpp"
#include "log_forwarder.hpp"

namespace dadadev::detail {

/// Returns the keystream only when decrypting `encrypted_data` with it
/// reproduces `cleartext_data` (compared by SHA-1). Logs exactly one verdict
/// through `log_msg`, plus "Verifying keystream..." before a verification.
[[nodiscard]] std::optional<Keystream> _derive_keystream(ByteView cleartext_data, ByteView encrypted_data,
                                                         std::string_view cleartext_label,
                                                         std::string_view encrypted_label,
                                                         const LogForwarder& log_msg);

}  // namespace dadadev::detail
