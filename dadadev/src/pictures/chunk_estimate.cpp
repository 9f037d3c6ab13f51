#include "chunk_estimate.hpp"

#include <algorithm>
#include <system_error>

#include "stuffing_estimate.hpp"
#include "text.hpp"

namespace dadadev::detail {

namespace {

/// Less picture data than this in a chunk makes a file's own estimate noise.
constexpr std::uint64_t MIN_ESTIMATE_BYTES = 16 * 1024;
/// Rounds of narrowing the picture data down with the last estimate.
constexpr int MAX_ROUNDS = 3;

void add_reason(ChunkEstimate& estimate, const std::string& reason) {
  estimate.why_none += concat(estimate.why_none.empty() ? "" : "; ", reason);
}

struct JpegSample {
  const PictureFile* file = nullptr;
  Bytes encrypted;
  std::vector<ByteRange> picture;  ///< in the chunk, as file offsets
  // What the picture data says, kept from round to round while it stays.
  StuffingEvidence evidence;
  CycleEstimate own;
  bool stale = true;
};

std::uint64_t chunk_begin(std::size_t chunk) { return static_cast<std::uint64_t>(chunk) * CHUNK_SIZE; }

std::uint64_t picture_bytes(const std::vector<ByteRange>& ranges) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.end - range.begin;
  return total;
}

// Each file's own estimate and the joint one, and whether they agree.
AgreedCycle agree(std::vector<JpegSample>& samples, std::size_t chunk, std::size_t& used) {
  std::vector<CycleEstimate> own;
  StuffingEvidence joint;
  for (JpegSample& sample : samples) {
    if (picture_bytes(sample.picture) < MIN_ESTIMATE_BYTES) continue;
    if (sample.stale) {
      sample.evidence = StuffingEvidence();
      for (const ByteRange& range : sample.picture) {
        const std::size_t at = static_cast<std::size_t>(range.begin - chunk_begin(chunk));
        sample.evidence.add(ByteView(sample.encrypted).subspan(at, static_cast<std::size_t>(range.end - range.begin)),
                            at, sample.file->jpeg.restart_markers());
      }
      sample.own = estimate_cycle(sample.evidence);
      sample.stale = false;
    }
    own.push_back(sample.own);
    joint.merge(sample.evidence);
  }
  used = own.size();
  if (own.size() < 2) return {};
  return agree_on_cycle(own, estimate_cycle(joint));
}

// Where the picture data of the chunk lies if `cycle` is right.
std::vector<ByteRange> picture_through(const JpegSample& sample, const Bytes& cycle) {
  Bytes plain = sample.encrypted;
  std::vector<ByteView> cycles(static_cast<std::size_t>(sample.file->jpeg.offset() / CHUNK_SIZE) + 1);
  cycles.back() = cycle;
  decrypt_in_place(plain, sample.file->jpeg.offset(), cycles);
  return picture_data(*sample.file, plain);
}

void add_jpeg_candidate(const std::vector<PictureFile>& files, std::size_t chunk, ChunkEstimate& estimate) {
  std::vector<JpegSample> samples;
  for (const PictureFile& file : files) {
    if (samples.size() == MAX_JPEG_ESTIMATE_FILES) break;
    if (file.kind != PictureKind::jpeg || !file.followed() || file.chunks() <= chunk) continue;
    if (file.jpeg.where() != JpegLayout::Where::picture_data || file.jpeg.offset() != chunk_begin(chunk)) continue;
    JpegSample sample;
    sample.file = &file;
    try {
      sample.encrypted = read_encrypted_chunk(file, chunk);
    } catch (const std::system_error&) {
      continue;
    }
    // Until a cycle says where the scan ends, the whole chunk is taken for
    // picture data; the rounds below narrow it down.
    sample.picture.push_back({chunk_begin(chunk), chunk_begin(chunk) + sample.encrypted.size()});
    samples.push_back(std::move(sample));
  }
  if (samples.empty()) return;
  std::size_t used = 0;
  AgreedCycle agreed = agree(samples, chunk, used);
  for (int round = 1; round < MAX_ROUNDS && agreed.cycle; ++round) {
    bool narrowed = false;
    for (JpegSample& sample : samples) {
      std::vector<ByteRange> picture = picture_through(sample, *agreed.cycle);
      if (picture != sample.picture) {
        sample.picture = std::move(picture);
        sample.stale = true;
        narrowed = true;
      }
    }
    if (!narrowed) break;
    agreed = agree(samples, chunk, used);
  }
  if (!agreed.cycle) {
    add_reason(estimate, used < 2 ? concat(std::to_string(used), used == 1 ? " JPEG file" : " JPEG files",
                                            " with picture data there, and two must agree")
                                   : concat("the JPEG files do not agree (", std::to_string(agreed.weak_positions),
                                            " positions backed by fewer than two, ",
                                            std::to_string(agreed.disputed_positions), " disputed)"));
    return;
  }
  estimate.candidates.push_back({std::move(*agreed.cycle), concat(std::to_string(agreed.files_agreeing),
                                                                  " JPEG files agree")});
}

void add_png_candidates(const std::vector<PictureFile>& files, std::size_t chunk, bool with_crcs,
                        ChunkEstimate& estimate) {
  std::vector<std::pair<Bytes, std::size_t>> ranked;  // each cycle suggested, with how many files suggest it
  std::vector<Bytes> chunks;                           // the encrypted chunks of the files with predictions
  std::vector<ChunkPredictions> shares;  // each points into its chunk: reserved, never moved
  chunks.reserve(MAX_PNG_ESTIMATE_FILES);
  for (const PictureFile& file : files) {
    if (shares.size() == MAX_PNG_ESTIMATE_FILES) break;
    if (file.kind != PictureKind::png || !file.followed() || file.chunks() <= chunk) continue;
    if (file.png.offset() != chunk_begin(chunk)) continue;
    const std::uint64_t end = std::min<std::uint64_t>(file.size, chunk_begin(chunk) + CHUNK_SIZE);
    std::vector<PredictedBytes> predicted = file.png.predicted_headers(chunk_begin(chunk), end, file.size);
    if (predicted.empty()) continue;
    try {
      chunks.push_back(read_encrypted_chunk(file, chunk));
    } catch (const std::system_error&) {
      continue;
    }
    shares.push_back({chunks.back(), chunk_begin(chunk), std::move(predicted)});
  }
  for (const ChunkPredictions& share : shares) {
    const PngCycle cycle = with_crcs ? cycle_from_headers_and_crcs(std::span(&share, 1))
                                     : cycle_from_predictions(share.encrypted, share.chunk_begin, share.predicted);
    if (!cycle.cycle) continue;
    const auto same = std::find_if(ranked.begin(), ranked.end(), [&](const auto& seen) { return seen.first == *cycle.cycle; });
    if (same == ranked.end())
      ranked.emplace_back(*cycle.cycle, 1);
    else
      ++same->second;
  }
  // Files whose blocks are too large to cover the cycle alone may cover it together.
  if (with_crcs && ranked.empty() && shares.size() > 1) {
    const PngCycle joint = cycle_from_headers_and_crcs(shares);
    if (joint.cycle) ranked.emplace_back(*joint.cycle, shares.size());
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& [cycle, count] : ranked)
    estimate.candidates.push_back({std::move(cycle), concat("the block headers of ", std::to_string(count),
                                                            count == 1 ? " PNG file" : " PNG files")});
  if (with_crcs && ranked.empty() && !shares.empty())
    add_reason(estimate, "the PNG files' block layouts do not give the whole cycle");
}

}  // namespace

ChunkEstimate estimate_chunk(const std::vector<PictureFile>& files, std::size_t chunk, EstimateWay way) {
  ChunkEstimate estimate;
  switch (way) {
    case EstimateWay::png_headers: add_png_candidates(files, chunk, false, estimate); break;
    case EstimateWay::jpeg_stuffing: add_jpeg_candidate(files, chunk, estimate); break;
    case EstimateWay::png_crcs: add_png_candidates(files, chunk, true, estimate); break;
  }
  if (!estimate.candidates.empty()) estimate.why_none.clear();
  return estimate;
}

}  // namespace dadadev::detail
