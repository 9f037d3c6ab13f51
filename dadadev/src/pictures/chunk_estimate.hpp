#pragma once
// The cycles the pictures reaching a chunk suggest for it: from the byte
// stuffing of JPEG picture data, where files agree, and from the predicted
// block headers of PNG files. Each is only a candidate until proved.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "picture_files.hpp"

namespace dadadev::detail {

struct CycleCandidate {
  Bytes cycle;
  std::string basis;  ///< what suggests it: "4 JPEG files agree", "the block headers of 2 PNG files"
};

struct ChunkEstimate {
  std::vector<CycleCandidate> candidates;  ///< the likeliest first
  std::string why_none;                    ///< when there is none
};

/// JPEG files read for one estimate: past a dozen, more files change nothing
/// but the memory their chunks take.
inline constexpr std::size_t MAX_JPEG_ESTIMATE_FILES = 12;

/// PNG files read for one estimate, for the same reason.
inline constexpr std::size_t MAX_PNG_ESTIMATE_FILES = 12;

/// The ways to a candidate, cheapest first: each is tried only when the
/// ones before it gave no cycle that was proved.
enum class EstimateWay : std::uint8_t {
  png_headers,     ///< PNG block headers, each file alone
  jpeg_stuffing,   ///< JPEG byte stuffing, where the files agree
  png_crcs,        ///< PNG block headers with their CRC-32 equations, each file and all together
};
inline constexpr EstimateWay ESTIMATE_WAYS[] = {EstimateWay::png_headers, EstimateWay::jpeg_stuffing,
                                                EstimateWay::png_crcs};

/// Candidates for chunk `chunk` from `files` whose structure is followed to
/// its start, the way `way`.
[[nodiscard]] ChunkEstimate estimate_chunk(const std::vector<PictureFile>& files, std::size_t chunk, EstimateWay way);

}  // namespace dadadev::detail
