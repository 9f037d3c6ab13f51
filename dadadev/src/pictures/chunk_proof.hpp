#pragma once
// The proof of a candidate cycle: every picture reaching the chunk decodes
// through it with no error and no warning (JPEG), or keeps every CRC and
// inflates (PNG), and the picture data that did so covers every position of
// the cycle often enough that a wrong byte anywhere would have shown.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/cancel.hpp"
#include "picture_files.hpp"

namespace dadadev::detail {

/// Times each cycle position must fall in JPEG picture data that decoded
/// cleanly; a wrong key byte garbles every one of them.
inline constexpr std::uint32_t MIN_DECODED_PER_POSITION = 128;

struct ChunkProof {
  bool proved = false;
  bool interrupted = false;
  std::size_t jpeg_decoded = 0;  ///< JPEG files with picture data in the chunk that decoded cleanly
  std::size_t png_checked = 0;   ///< PNG files whose CRCs held over a whole cycle's bytes of the chunk
  std::string failure;           ///< why not proved: the file and the decoder's words
  /// Files whose cleartext already failed before the chunk: the cycle is not
  /// to blame, and they are followed no further.
  std::vector<std::size_t> left_out;
};

/// Proves `cycle` for chunk `chunk` over `files`, read through `cycles`
/// (whole cycles of the chunks before it).
[[nodiscard]] ChunkProof prove_chunk(const std::vector<PictureFile>& files, std::size_t chunk,
                                     const std::vector<ByteView>& cycles, ByteView cycle,
                                     const CancelToken& cancel);

}  // namespace dadadev::detail
