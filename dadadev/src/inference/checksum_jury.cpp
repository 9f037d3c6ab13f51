#include "checksum_jury.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "format_checks.hpp"

namespace dadadev::detail {

namespace {

using namespace std::string_view_literals;

// Files whose checksums can verify a cycle are kept whole in memory, within
// these bounds, to be decrypted with each candidate.
constexpr std::uint64_t kKeepFileMax = 2 * 1024 * 1024;
constexpr std::uint64_t kKeepBudget = 64 * 1024 * 1024;
// A kept file is at most 2 MiB: what it may inflate to is bounded well below
// the defaults, a compressed bomb among the files included.
const FormatLimits kCheckLimits = [] {
  FormatLimits limits;
  limits.inflated_per_member = std::uint64_t{32} << 20;
  limits.inflated_per_call = std::uint64_t{64} << 20;
  return limits;
}();
// How many times over a passing checksum's range must hold a position of the
// cycle to prove it.
constexpr std::uint64_t kProvedCycles = 3;

constexpr std::string_view kCheckableExtensions[] = {
    ".zip"sv, ".docx"sv, ".xlsx"sv, ".pptx"sv, ".docm"sv, ".xlsm"sv, ".pptm"sv, ".dotx"sv, ".xltx"sv,
    ".potx"sv, ".odt"sv, ".ods"sv, ".odp"sv, ".odg"sv, ".jar"sv, ".war"sv, ".apk"sv, ".epub"sv, ".xpi"sv,
    ".vsix"sv, ".nupkg"sv, ".whl"sv, ".png"sv, ".apng"sv, ".gz"sv, ".tgz"sv, ".svgz"sv, ".emz"sv, ".wmz"sv,
    // PE images: their section table and image checksum
    ".exe"sv, ".dll"sv, ".sys"sv, ".drv"sv, ".ocx"sv, ".cpl"sv, ".scr"sv, ".efi"sv, ".mui"sv, ".ax"sv,
};

bool checkable(std::string_view extension) {
  return std::find(std::begin(kCheckableExtensions), std::end(kCheckableExtensions), extension) !=
         std::end(kCheckableExtensions);
}

}  // namespace

bool ChecksumJury::may_keep(std::string_view extension, std::uint64_t size) {
  return checkable(extension) && size <= kKeepFileMax;
}

bool ChecksumJury::has_room(std::uint64_t size) const noexcept { return kept_bytes_ + size <= kKeepBudget; }

std::size_t ChecksumJury::keep(std::uint64_t size, ByteView first_chunk) {
  kept_.push_back({size, Bytes(first_chunk.begin(), first_chunk.end())});
  kept_bytes_ += size;
  return kept_.size() - 1;
}

void ChecksumJury::extend(std::size_t index, std::uint64_t begin, ByteView chunk_bytes) {
  Bytes& data = kept_[index].data;
  if (data.size() == begin) data.insert(data.end(), chunk_bytes.begin(), chunk_bytes.end());
}

CheckTally ChecksumJury::tally(const Keystream& decided, std::size_t chunk, const Cycle& cycle) const {
  CheckTally tally;
  Keystream keystream(decided.begin(), decided.begin() + static_cast<std::ptrdiff_t>(std::min(decided.size(), chunk)));
  keystream.resize(chunk);
  keystream.push_back(Bytes(cycle.begin(), cycle.end()));
  if (leading_whole_chunks(keystream) <= chunk) return tally;
  const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE, end = begin + CHUNK_SIZE;
  Bytes plain;
  for (const KeptFile& kept : kept_) {
    if (kept.data.size() <= begin) continue;
    plain.resize(kept.data.size());
    decrypt_at(kept.data, plain, 0, keystream);
    std::vector<FormatCheck> checks = format_checks(plain, kCheckLimits);
    // A PE image's checks need the whole file.
    if (kept.data.size() == kept.size)
      if (const std::optional<FormatCheck> image = pe_image_check(plain)) checks.push_back(*image);
    for (const FormatCheck& check : checks) {
      const std::uint64_t from = std::max(check.begin, begin), to = std::min(check.end, end);
      if (from >= to) continue;
      PositionSet positions;
      if (to - from >= KEYSTREAM_PERIOD) {
        positions.set();
      } else {
        for (std::uint64_t at = from; at < to; ++at) positions.set(static_cast<std::size_t>(at % KEYSTREAM_PERIOD));
      }
      if (check.passed) {
        ++tally.passed;
        // A pass proves a position only where the range holds it several
        // times: a header's name or time is not checked, and a compressed
        // byte may change unseen once in a thousand, not thrice.
        // A PE image's 16-bit checksum proves nothing: it only rejects.
        if (to - from >= kProvedCycles * KEYSTREAM_PERIOD && check.kind != FormatKind::pe_image) tally.proved.set();
      } else {
        ++tally.failed;
        tally.contested |= positions;
      }
    }
  }
  return tally;
}

}  // namespace dadadev::detail
