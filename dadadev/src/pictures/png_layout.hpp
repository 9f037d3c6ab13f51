#pragma once
// A PNG file's blocks, followed as its cleartext is read in order: each
// block's length and type before it and its CRC-32 after it. Most encoders
// write the image data in blocks of one size, so the headers of the blocks
// to come are known cleartext at predictable offsets.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "plain_reader.hpp"

namespace dadadev::detail {

/// Cleartext a layout predicts at a file offset.
struct PredictedBytes {
  std::uint64_t offset = 0;
  Bytes bytes;
};

class PngLayout {
 public:
  /// What the next byte to read is.
  enum class Where : std::uint8_t {
    header,        ///< the signature, a block's frame, or an ancillary block
    picture_data,  ///< the data of an image-data block
    ended,         ///< past the end block: nothing more is picture data
    broken,        ///< not a PNG, or a block no decoder would accept (see problem())
  };
  /// Reads the next bytes of the file, in order from its first byte.
  void read(std::span<const std::uint8_t> plain);
  [[nodiscard]] Where where() const noexcept;
  [[nodiscard]] std::uint64_t offset() const noexcept;  ///< bytes read so far
  [[nodiscard]] const std::string& problem() const noexcept;
  /// The cleartext of the image-data block headers in [begin, end) if every
  /// block from here on keeps the length of the last full one read (the last
  /// block of the image may be shorter; the prediction stops at the file's
  /// size). Empty when nothing can be predicted.
  [[nodiscard]] std::vector<PredictedBytes> predicted_headers(std::uint64_t begin, std::uint64_t end,
                                                              std::uint64_t file_size) const;
  // Small and copyable: a copy tries a candidate's cleartext while the
  // original stays at the last proved byte.

 private:
  enum class Step : std::uint8_t { signature, header, data, crc, ended, broken };
  void fail(std::string problem);
  void start_block();
  void end_block();

  Step step_ = Step::signature;
  std::uint64_t offset_ = 0;
  std::array<std::uint8_t, 8> field_{};  // the signature, header or CRC being collected
  std::size_t field_size_ = 0;
  std::uint64_t block_begin_ = 0;
  std::uint32_t block_length_ = 0;
  std::uint32_t block_type_ = 0;
  std::uint64_t data_left_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t blocks_ = 0;
  std::string problem_;
};

/// A chunk's cycle from predicted cleartext: `encrypted` is the chunk's
/// encrypted bytes, starting at file offset `chunk_begin`. Empty unless every
/// position is covered and every prediction agrees.
struct PngCycle {
  std::optional<Bytes> cycle;
  std::size_t positions_covered = 0;
  std::size_t conflicts = 0;  ///< predicted bytes that disagree with an earlier one on their key byte
  std::size_t positions_from_crcs = 0;  ///< of those covered, the ones the CRC-32 equations fixed
};
[[nodiscard]] PngCycle cycle_from_predictions(std::span<const std::uint8_t> encrypted, std::uint64_t chunk_begin,
                                              const std::vector<PredictedBytes>& predicted);

/// One file's share of a chunk: its encrypted bytes in the chunk and what its
/// layout predicts there. Each file alone may leave positions open.
struct ChunkPredictions {
  std::span<const std::uint8_t> encrypted;
  std::uint64_t chunk_begin = 0;
  std::vector<PredictedBytes> predicted;
};
/// The same from several files of the chunk, whose key bytes must all agree.
[[nodiscard]] PngCycle cycle_from_predictions(std::span<const ChunkPredictions> files);

/// The same, with the positions the headers leave open filled where the
/// CRC-32s of the predicted blocks lying wholly inside the chunk fix them
/// uniquely, and only when the other blocks' CRCs imply nearly all of each
/// block's: a block predicted wrong then breaks them instead of fixing bytes.
/// Equations that contradict each other count as one conflict.
[[nodiscard]] PngCycle cycle_from_headers_and_crcs(std::span<const ChunkPredictions> files);

}  // namespace dadadev::detail
