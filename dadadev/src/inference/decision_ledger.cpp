#include "decision_ledger.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace dadadev::detail {

namespace {

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string one_chunk_evidence(const ChunkRecord& record) {
  const Candidate& candidate = record.candidate;
  std::string text = count_text(candidate.files, "file", "files");
  if (candidate.signatures > 0)
    text += ", " + count_text(candidate.signatures, "file signature agrees", "file signatures agree");
  if (candidate.zero_files > 0) {
    text += ", zero the most common byte at every position in " +
            count_text(candidate.zero_files, "independent program, library or database",
                       "independent programs, libraries or databases");
    if (candidate.twins > 0)
      text += " (" + count_text(candidate.twins, "copy or near-twin", "copies or near-twins") + " of them counted once)";
  }
  if (candidate.zero_windows > 0)
    text += concat(", ", count_text(candidate.zero_windows, "zero window", "zero windows"), " in ",
                   count_text(candidate.window_files, "file", "files"));
  if (record.checks_passed > 0)
    text += ", " + count_text(record.checks_passed, "checksum verified", "checksums verified");
  if (record.pages_checked > 0)
    text += concat(", ", std::to_string(record.pages_checked),
                   record.pages_checked == 1 ? " database or document page" : " database and document pages",
                   " read right");
  return text;
}

std::string run_evidence(std::span<const ChunkRecord> run) {
  std::uint64_t fewest = UINT64_MAX, most = 0, windows = 0, signatures = 0, checks = 0, by_modes = 0;
  std::uint64_t fewest_independent = UINT64_MAX, most_independent = 0, twins = 0, pages = 0;
  for (const ChunkRecord& record : run) {
    const Candidate& c = record.candidate;
    fewest = std::min(fewest, c.files);
    most = std::max(most, c.files);
    windows += c.zero_windows;
    if (c.zero_files > 0) {
      ++by_modes;
      fewest_independent = std::min(fewest_independent, c.zero_files);
      most_independent = std::max(most_independent, c.zero_files);
      twins = std::max(twins, c.twins);
    }
    signatures += c.signatures;
    checks += record.checks_passed;
    pages += record.pages_checked;
  }
  std::string text = fewest == most ? std::to_string(most) : concat(std::to_string(fewest), " to ", std::to_string(most));
  text += most == 1 ? " file each" : " files each";
  if (by_modes > 0) {
    text += concat("; zero the most common byte at every position of ", std::to_string(by_modes),
                   by_modes == 1 ? " chunk" : " chunks", " in ",
                   fewest_independent == most_independent
                       ? std::to_string(most_independent)
                       : concat(std::to_string(fewest_independent), " to ", std::to_string(most_independent)),
                   " independent files");
    if (twins > 0) text += concat(" (copies and near-twins counted once)");
  }
  if (windows > 0) text += concat(", ", std::to_string(windows), " repeated zero windows in all");
  if (signatures > 0) text += concat(", ", std::to_string(signatures), " file signatures in all");
  if (checks > 0) text += concat(", ", std::to_string(checks), " checksums verified");
  if (pages > 0) text += concat(", ", std::to_string(pages), " database and document pages read right");
  return text;
}

}  // namespace

std::string chunk_range(std::size_t first, std::size_t last) {
  return first == last ? std::to_string(first) : concat(std::to_string(first), "-", std::to_string(last));
}

std::string evidence_text(std::span<const ChunkRecord> run) {
  return run.size() == 1 ? one_chunk_evidence(run.front()) : run_evidence(run);
}

void DecisionLedger::fill(InferenceResult& result) const {
  std::size_t last = 0;
  for (const ChunkRecord& record : records_)
    if (record.accepted) last = std::max(last, record.chunk + 1);
  result.keystream.assign(last, Bytes());
  result.origins.assign(last, BlockOrigin{});
  for (const ChunkRecord& record : records_) {
    if (!record.accepted) continue;
    result.keystream[record.chunk] = Bytes(record.candidate.cycle.begin(), record.candidate.cycle.end());
    result.origins[record.chunk] = BlockOrigin{BlockSource::inferred, evidence_text({&record, 1})};
  }
}

std::vector<std::string> DecisionLedger::lines() const {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < records_.size()) {
    std::size_t j = i;
    while (j + 1 < records_.size() && records_[j + 1].accepted == records_[i].accepted &&
           records_[j + 1].chunk == records_[j].chunk + 1 && records_[i].chunk != 0 && records_[i].accepted)
      ++j;
    if (records_[i].accepted)
      lines.push_back(concat(i == j ? "Inferred chunk " : "Inferred chunks ", chunk_range(records_[i].chunk, records_[j].chunk),
                             ": ", evidence_text(std::span(records_).subspan(i, j - i + 1)), "."));
    i = j + 1;
  }
  std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>> left;
  for (const ChunkRecord& record : records_) {
    if (record.accepted) continue;
    auto it = std::find_if(left.begin(), left.end(), [&record](const auto& entry) { return entry.first == record.reason; });
    if (it == left.end()) it = left.insert(left.end(), {record.reason, {}});
    if (!it->second.empty() && it->second.back().second + 1 == record.chunk)
      it->second.back().second = record.chunk;
    else
      it->second.emplace_back(record.chunk, record.chunk);
  }
  for (const auto& [reason, runs] : left) {
    std::string list;
    std::size_t count = 0;
    for (const auto& [first, last] : runs) {
      if (!list.empty()) list += ", ";
      list += chunk_range(first, last);
      count += last - first + 1;
    }
    lines.push_back(concat(count == 1 ? "Not inferred, chunk " : "Not inferred, chunks ", list, ": ", reason, "."));
  }
  return lines;
}

}  // namespace dadadev::detail
