#include "chunk_proof.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "dadadev/path_text.hpp"
#include "jpeg_proof.hpp"
#include "png_proof.hpp"
#include "text.hpp"

namespace dadadev::detail {

namespace {

std::uint64_t chunk_begin(std::size_t chunk) { return static_cast<std::uint64_t>(chunk) * CHUNK_SIZE; }

// Adds how often each cycle position falls in `ranges`.
void count_positions(const std::vector<ByteRange>& ranges, std::array<std::uint32_t, KEYSTREAM_PERIOD>& counts) {
  for (const ByteRange& range : ranges) {
    const std::uint64_t length = range.end - range.begin;
    const std::uint64_t whole = length / KEYSTREAM_PERIOD;
    for (std::uint32_t& count : counts) count += static_cast<std::uint32_t>(whole);
    for (std::uint64_t at = range.begin + whole * KEYSTREAM_PERIOD; at < range.end; ++at)
      ++counts[static_cast<std::size_t>(at % CHUNK_SIZE % KEYSTREAM_PERIOD)];
  }
}

// Where the picture data of the chunk lies through `cycles`.
std::vector<ByteRange> picture_in_chunk(const PictureFile& file, std::size_t chunk,
                                        const std::vector<ByteView>& cycles) {
  PictureFile trial = file;
  Bytes plain = read_encrypted_chunk(file, chunk);
  decrypt_in_place(plain, chunk_begin(chunk), cycles);
  return follow(trial, plain);
}

struct Verdict {
  bool clean = false;
  std::string message;
  std::uint64_t crc_checked_end = 0;  ///< PNG: every byte before it is under a CRC that held
};

Verdict check(const PictureFile& file, const std::vector<ByteView>& cycles, std::uint64_t prefix_end) {
  const PlainReader read = plain_reader(file, cycles);
  if (file.kind == PictureKind::jpeg) {
    const JpegCheck result = check_jpeg_prefix(read, prefix_end);
    return {result.verdict == JpegCheck::Verdict::clean, result.message, 0};
  }
  const PngCheck result = check_png_prefix(read, prefix_end);
  return {result.verdict == PngCheck::Verdict::clean, result.message, result.crc_checked_end};
}

}  // namespace

ChunkProof prove_chunk(const std::vector<PictureFile>& files, std::size_t chunk, const std::vector<ByteView>& cycles,
                       ByteView cycle, const CancelToken& cancel) {
  ChunkProof proof;
  std::vector<ByteView> through = cycles;
  through.resize(chunk + 1);
  through[chunk] = cycle;
  std::array<std::uint32_t, KEYSTREAM_PERIOD> decoded{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const PictureFile& file = files[i];
    if (!file.followed() || file.chunks() <= chunk) continue;
    if (cancel.cancelled()) {
      proof.interrupted = true;
      return proof;
    }
    try {
      const std::uint64_t prefix_end = std::min<std::uint64_t>(file.size, chunk_begin(chunk + 1));
      const Verdict verdict = check(file, through, prefix_end);
      if (!verdict.clean) {
        // Damage before the chunk is the file's own, not the cycle's.
        const std::vector<ByteView> before(through.begin(), through.begin() + static_cast<std::ptrdiff_t>(chunk));
        if (!check(file, before, chunk_begin(chunk)).clean) {
          proof.left_out.push_back(i);
          continue;
        }
        proof.failure = concat(path_to_log(file.path.filename()), " does not decode through it (",
                               verdict.message.empty() ? std::string("damaged") : verdict.message, ")");
        return proof;
      }
      if (file.kind == PictureKind::jpeg) {
        const std::vector<ByteRange> picture = picture_in_chunk(file, chunk, through);
        if (!picture.empty()) ++proof.jpeg_decoded;
        count_positions(picture, decoded);
      } else if (verdict.crc_checked_end >= chunk_begin(chunk) + KEYSTREAM_PERIOD) {
        // Every position of the cycle lies under a CRC that held. (Bytes
        // after the image data are under none, whatever the layout guessed.)
        ++proof.png_checked;
      }
    } catch (const std::system_error&) {
      // A file that cannot be read now vouches for nothing; the walk names it.
      proof.left_out.push_back(i);
    }
  }
  const bool jpeg_enough =
      *std::min_element(decoded.begin(), decoded.end()) >= MIN_DECODED_PER_POSITION && proof.jpeg_decoded > 0;
  proof.proved = jpeg_enough || proof.png_checked > 0;
  if (!proof.proved) proof.failure = "too little picture data decodes through it to prove it";
  return proof;
}

}  // namespace dadadev::detail
