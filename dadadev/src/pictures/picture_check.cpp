#include "picture_check.hpp"

namespace dadadev::detail {

PictureCheck::PictureCheck(PictureKind kind) {
  if (kind == PictureKind::png) state_.emplace<PngProofState>();
}

PictureCheck::Verdict PictureCheck::read(std::span<const std::uint8_t> plain, bool ends_file) {
  if (verdict_ != Verdict::clean) return verdict_;
  if (auto* jpeg = std::get_if<JpegEntropyCheck>(&state_)) {
    jpeg->read(plain);
    if (!jpeg->damaged() && !jpeg->unsupported() && ends_file && !jpeg->image_ended()) {
      // Every byte read right and the file ends before its image does: a
      // picture cut short (a download broken off), not a wrong cycle.
      message_ = "the image is cut short";
      return verdict_ = Verdict::unusable;
    }
    if (jpeg->unsupported()) return verdict_ = Verdict::unusable;
    if (jpeg->damaged()) return verdict_ = Verdict::damaged;
    return verdict_;
  }
  auto& png = std::get<PngProofState>(state_);
  if (!png.read(plain)) return verdict_ = Verdict::damaged;
  if (ends_file && !png.image_ended()) {
    message_ = "the image is cut short";
    return verdict_ = Verdict::unusable;
  }
  return verdict_;
}

const std::string& PictureCheck::message() const noexcept {
  if (!message_.empty()) return message_;
  if (const auto* jpeg = std::get_if<JpegEntropyCheck>(&state_)) return jpeg->message();
  return std::get<PngProofState>(state_).message();
}

std::uint64_t PictureCheck::checked_end() const noexcept {
  if (const auto* jpeg = std::get_if<JpegEntropyCheck>(&state_)) return jpeg->checked_end();
  return std::get<PngProofState>(state_).crc_checked_end();
}

}  // namespace dadadev::detail
