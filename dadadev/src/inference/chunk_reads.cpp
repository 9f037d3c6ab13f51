#include "chunk_reads.hpp"

#include <algorithm>
#include <span>

#include "dadadev/keystream.hpp"

namespace dadadev::detail {

namespace {

// A read call costs about as much as copying this many bytes more.
constexpr std::size_t kCopyPerCall = 32 * 1024;

}  // namespace

std::vector<ChunkSlice> read_chunk(InputFile& file, std::uint64_t size, std::size_t chunk, bool whole,
                                   std::size_t first_slices, Bytes& buffer) {
  const std::size_t length = chunk_length(size, chunk);
  if (whole || length <= kReadWhole) return read_ranges(file, chunk, {{0, length}}, buffer);
  return read_ranges(file, chunk, sample_step(length, 0, first_slices), buffer);
}

std::vector<ChunkSlice> read_ranges(InputFile& file, std::size_t chunk, const std::vector<SampleRange>& ranges,
                                    Bytes& buffer) {
  std::size_t total = 0;
  for (const SampleRange& range : ranges) total += range.length;
  const std::size_t from = ranges.empty() ? 0 : ranges.front().offset;
  const std::size_t to = ranges.empty() ? 0 : ranges.back().offset + ranges.back().length;
  if (to - from - total < ranges.size() * kCopyPerCall) {
    // Many ranges close together: one read of the span they cover costs
    // less than a call for each, though it copies the bytes between them.
    buffer.resize(to - from);
    file.seek(std::uint64_t{chunk} * CHUNK_SIZE + from);
    const std::size_t got = file.read(buffer);
    std::vector<ChunkSlice> slices;
    for (const SampleRange& range : ranges) {
      if (range.offset - from >= got) break;
      slices.push_back({ByteView(buffer.data() + (range.offset - from), std::min(range.length, got - (range.offset - from))),
                        range.offset});
    }
    return slices;
  }
  buffer.resize(total);
  std::vector<ChunkSlice> slices;
  std::size_t at = 0;
  for (const SampleRange& range : ranges) {
    const std::span<std::uint8_t> piece(buffer.data() + at, range.length);
    file.seek(std::uint64_t{chunk} * CHUNK_SIZE + range.offset);
    const std::size_t got = file.read(piece);
    if (got > 0) slices.push_back({ByteView(piece.data(), got), range.offset});
    if (got < range.length) break;  // the file shrank
    at += range.length;
  }
  return slices;
}

std::vector<ChunkSlice> sampled_from_whole(const ChunkSlice& whole, std::size_t length) {
  std::vector<ChunkSlice> slices;
  for (const SampleRange& range : sample_step(length, 0, kSlices)) {
    if (range.offset >= whole.bytes.size()) break;
    slices.push_back({whole.bytes.subspan(range.offset, std::min(range.length, whole.bytes.size() - range.offset)),
                      range.offset});
  }
  return slices;
}

}  // namespace dadadev::detail
