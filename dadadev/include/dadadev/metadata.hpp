#pragma once
// What the front ends show about the library.

#include <string_view>

#include "dadadev/version.hpp"

namespace dadadev {

inline constexpr std::string_view made_by = "the dadadev recovery project";

inline constexpr std::string_view disclaimer =
    "\n"
    "No guarantees are made regarding its effectiveness in recovering encrypted data or the completeness of\n"
    "decryption results. Using this tool may result in permanent data loss, system instability, or other\n"
    "unintended consequences. You assume all responsibility and risk for its use. This tool should not be\n"
    "used to circumvent legal obligations, and no endorsement of illegal activity is intended. Always\n"
    "consult cybersecurity professionals before attempting remediation and ensure you have secure backups.\n"
    "The developers and distributors of this tool are not liable for any damages, losses, or legal\n"
    "consequences arising from its use.\n";

}  // namespace dadadev
