#include "save_target.hpp"

namespace dadadev::cli {

std::string save_refusal(const std::string& target, const std::string& reason) {
  return "cannot save the keystream to " + target + ": " + reason;
}

}  // namespace dadadev::cli
