#pragma once
// The proof of a candidate cycle: every picture reaching the chunk goes on
// through it clean (the JPEG entropy check, the PNG proof, each resumed
// where the last chunk left it), and the picture data checked covers every
// position of the cycle often enough that a wrong byte anywhere would have
// shown.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/cancel.hpp"
#include "picture_files.hpp"

namespace dadadev::detail {

/// Times each cycle position must fall in JPEG picture data checked clean:
/// a wrong key byte garbles every one of them, and a check of 64 KiB of a
/// picture's data caught every wrong byte tried.
inline constexpr std::uint32_t MIN_DECODED_PER_POSITION = 128;

struct ChunkProof {
  bool proved = false;
  bool interrupted = false;
  std::size_t jpeg_decoded = 0;  ///< JPEG files with picture data in the chunk checked clean
  std::size_t png_checked = 0;   ///< PNG files whose CRCs held over a whole cycle's bytes of the chunk
  std::string failure;           ///< why not proved: the file and what its check found
};

/// Proves the cycle of chunk `chunk`, the last of `cycles` (whole cycles of
/// the chunks up to it). Each picture reaching the chunk learns it (its
/// structure followed, its check gone on); one that cannot vouch for it (a
/// format not checked, an image cut short, a file that cannot be read) is
/// left out. When not proved, the pictures have learnt a wrong chunk: rewind
/// them before trying another cycle.
[[nodiscard]] ChunkProof prove_chunk(std::vector<PictureFile>& files, std::size_t chunk,
                                     std::span<const ByteView> cycles, const CancelToken& cancel);

}  // namespace dadadev::detail
