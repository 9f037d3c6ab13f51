#include "chunk_proof.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "dadadev/path_text.hpp"
#include "text.hpp"

namespace dadadev::detail {

namespace {

std::uint64_t chunk_begin(std::size_t chunk) { return static_cast<std::uint64_t>(chunk) * CHUNK_SIZE; }

// Adds how often each cycle position falls in `ranges` below `end`.
void count_positions(const std::vector<ByteRange>& ranges, std::uint64_t end,
                     std::array<std::uint32_t, KEYSTREAM_PERIOD>& counts) {
  for (const ByteRange& range : ranges) {
    const std::uint64_t stop = std::min(range.end, end);
    if (stop <= range.begin) continue;
    const std::uint64_t whole = (stop - range.begin) / KEYSTREAM_PERIOD;
    for (std::uint32_t& count : counts) count += static_cast<std::uint32_t>(whole);
    for (std::uint64_t at = range.begin + whole * KEYSTREAM_PERIOD; at < stop; ++at)
      ++counts[static_cast<std::size_t>(at % CHUNK_SIZE % KEYSTREAM_PERIOD)];
  }
}

}  // namespace

ChunkProof prove_chunk(std::vector<PictureFile>& files, std::size_t chunk, std::span<const ByteView> cycles,
                       const CancelToken& cancel) {
  ChunkProof proof;
  std::array<std::uint32_t, KEYSTREAM_PERIOD> decoded{};
  for (PictureFile& file : files) {
    if (!file.followed() || file.chunks() <= chunk) continue;
    if (cancel.cancelled()) {
      proof.interrupted = true;
      return proof;
    }
    Bytes plain;
    try {
      plain = read_plain_chunk(file, chunk, cycles);
    } catch (const std::system_error&) {
      // A file that cannot be read now vouches for nothing; the walk names it.
      file.left_out = true;
      continue;
    }
    const std::vector<ByteRange> picture = picture_data(file, plain);
    learn(file, plain);
    switch (file.check.verdict()) {
      case PictureCheck::Verdict::damaged:
        proof.failure = concat(path_to_log(file.path.filename()), " does not decode through it (",
                               file.check.message(), ")");
        return proof;
      case PictureCheck::Verdict::unusable:
        continue;
      case PictureCheck::Verdict::clean:
        break;
    }
    if (file.kind == PictureKind::jpeg) {
      count_positions(picture, file.check.checked_end(), decoded);
      if (!picture.empty()) ++proof.jpeg_decoded;
    } else if (file.check.checked_end() >= chunk_begin(chunk) + KEYSTREAM_PERIOD) {
      // Every position of the cycle lies under a CRC that held. (Bytes
      // after the image data are under none, whatever the layout guessed.)
      ++proof.png_checked;
    }
  }
  const bool jpeg_enough =
      proof.jpeg_decoded > 0 && *std::min_element(decoded.begin(), decoded.end()) >= MIN_DECODED_PER_POSITION;
  proof.proved = jpeg_enough || proof.png_checked > 0;
  if (!proof.proved) proof.failure = "too little picture data is checked through it to prove it";
  return proof;
}

}  // namespace dadadev::detail
