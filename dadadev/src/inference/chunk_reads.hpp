#pragma once
// One chunk's bytes of an encrypted file, read whole or step by step as its
// sample says (chunk_sample.hpp), as slices for the evidence.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunk_evidence.hpp"
#include "chunk_sample.hpp"
#include "dadadev/bytes.hpp"
#include "input_file.hpp"

namespace dadadev::detail {

/// The bytes of `chunk` of an open file of `size` bytes: all of them
/// (`whole`, or a chunk no longer than kReadWhole), or the first step of its
/// sample in `first_slices` slices. The slices point into `buffer`.
[[nodiscard]] std::vector<ChunkSlice> read_chunk(InputFile& file, std::uint64_t size, std::size_t chunk, bool whole,
                                                 std::size_t first_slices, Bytes& buffer);

/// `ranges` of `chunk` (in order), as slices into `buffer`; they stop where
/// the file ends.
[[nodiscard]] std::vector<ChunkSlice> read_ranges(InputFile& file, std::size_t chunk,
                                                  const std::vector<SampleRange>& ranges, Bytes& buffer);

/// The slices the first step of a sample of `kSlices` takes, cut from a
/// chunk of `length` bytes read whole: the same bytes a sampled read gives.
[[nodiscard]] std::vector<ChunkSlice> sampled_from_whole(const ChunkSlice& whole, std::size_t length);

}  // namespace dadadev::detail
