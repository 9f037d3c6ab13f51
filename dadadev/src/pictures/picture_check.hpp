#pragma once
// A picture's cleartext checked as it is learnt, chunk by chunk: the JPEG
// entropy check or the PNG proof, resumed where the last chunk left it.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "jpeg_entropy_check.hpp"
#include "png_proof.hpp"

namespace dadadev::detail {

enum class PictureKind : std::uint8_t { jpeg, png };

class PictureCheck {
 public:
  enum class Verdict : std::uint8_t {
    clean,     ///< every byte read so far is right, as far as the format tells
    damaged,   ///< some byte read is wrong
    unusable,  ///< the file cannot vouch for anything: a format not checked, or an
               ///< image cut short though every byte of it read right
  };

  explicit PictureCheck(PictureKind kind);

  /// Reads the next bytes of the cleartext, in order from the file's first
  /// byte; `ends_file`: they are its last.
  Verdict read(std::span<const std::uint8_t> plain, bool ends_file);
  [[nodiscard]] Verdict verdict() const noexcept { return verdict_; }
  [[nodiscard]] const std::string& message() const noexcept;
  /// Every byte before this offset was checked and is right (while clean):
  /// for a PNG, under a CRC-32 that held.
  [[nodiscard]] std::uint64_t checked_end() const noexcept;

 private:
  std::variant<JpegEntropyCheck, PngProofState> state_;
  Verdict verdict_ = Verdict::clean;
  std::string message_;
};

}  // namespace dadadev::detail
