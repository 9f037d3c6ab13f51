#pragma once
// Photo-like JPEG files encoded with libjpeg, for tests of the picture
// stage: smooth gradients under per-pixel noise, so that the entropy-coded
// data is as dense as a camera's, with the options that change a file's
// layout (progressive scans, restart markers, metadata, bytes after the end).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "dadadev/bytes.hpp"

namespace krelgen {

struct JpegFixture {
  unsigned width = 640;
  unsigned height = 480;
  std::uint64_t seed = 1;  ///< same seed and options, same bytes
  int quality = 90;
  bool progressive = false;       ///< the standard progression of libjpeg's encoder
  bool grayscale = false;         ///< one component instead of YCbCr
  bool full_chroma = false;       ///< YCbCr 4:4:4 instead of 4:2:0
  bool optimize_coding = false;   ///< Huffman tables fitted to the image (always so when progressive)
  unsigned restart_interval = 0;  ///< MCUs between restart markers, 0 for none
  unsigned restart_rows = 0;      ///< MCU rows between restart markers, when restart_interval is 0
  std::size_t metadata_bytes = 0; ///< text in APP1 segments of at most 65533 bytes each, before the frame
  /// First of all, an Exif APP1 segment (and no JFIF one) holding a 160x120
  /// JPEG thumbnail, a whole JPEG stream of its own inside the metadata.
  bool exif_thumbnail = false;
  std::size_t trailing_bytes = 0; ///< random bytes after the end-of-image marker
  /// Pixels only black or white instead of a photo: a quarter of the width
  /// black, a quarter white, the rest random. Its coefficients reach the
  /// largest an 8-bit picture has (at quality 100 most of all).
  bool extreme = false;
  /// Progressive in 631 scans, one per coefficient and bit (grayscale only):
  /// valid, and far more than any encoder writes.
  bool many_scans = false;
};

/// The options that differ from the defaults, for test names and messages.
std::ostream& operator<<(std::ostream& out, const JpegFixture& fixture);

/// The JPEG file `fixture` describes. Throws std::runtime_error when libjpeg
/// refuses the options.
[[nodiscard]] dadadev::Bytes make_jpeg(const JpegFixture& fixture);

/// Where the entropy-coded data of each scan of a well-formed `jpeg` lies:
/// half-open offsets from the byte after a scan header to its ending marker,
/// restart markers included. Found by walking markers; for fixtures only.
struct JpegScan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] std::vector<JpegScan> jpeg_scans(dadadev::ByteView jpeg);

/// Offset of the byte after the end-of-image marker, 0 when there is none.
[[nodiscard]] std::size_t jpeg_image_end(dadadev::ByteView jpeg);

}  // namespace krelgen
