#include "dadadev/keystream_file.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_output.hpp"
#include "dadadev/path_text.hpp"
#include "hash.hpp"
#include "input_file.hpp"
#include "os_error.hpp"
#include "text.hpp"

namespace dadadev {

namespace {

using detail::concat;

constexpr std::uint8_t kMagic[8] = {0x89, 'D', 'D', 'K', 'S', '\r', '\n', 0x1A};
constexpr std::uint32_t kVersion1 = 1;  // read only
constexpr std::uint32_t kVersion2 = 2;  // read and written: adds each block's origin
constexpr std::size_t kMaxSuffix = 255;
constexpr std::uint32_t kMaxBlocks = 1u << 20;  // a pair of 800 GiB
constexpr std::size_t kMaxEvidence = 0xFFFF;    // its length is stored in 2 bytes
constexpr std::size_t kDigestSize = 32;         // SHA-256
constexpr std::size_t kHeadSize = sizeof kMagic + 4;  // magic and version

// The largest file of each version: every field at its largest.
constexpr std::uint64_t kMaxFileSizeV1 =
    kHeadSize + 4 + kMaxSuffix + 4 + std::uint64_t{kMaxBlocks} * (4 + KEYSTREAM_PERIOD) + kDigestSize;
constexpr std::uint64_t kMaxFileSizeV2 = kMaxFileSizeV1 + std::uint64_t{kMaxBlocks} * (1 + 2 + kMaxEvidence);

constexpr std::uint8_t kLastSource = static_cast<std::uint8_t>(BlockSource::inferred);

std::string_view source_name(BlockSource source) {
  switch (source) {
    case BlockSource::none: return "none";
    case BlockSource::pair: return "pair";
    case BlockSource::catalogue: return "catalogue";
    case BlockSource::inferred: return "inferred";
  }
  return "unknown";
}

// What a block contributes to the file: a full block's cycle, a short block whole.
std::size_t stored_length(std::size_t block_length) { return std::min(block_length, KEYSTREAM_PERIOD); }

bool is_periodic(const Bytes& block) {
  for (std::size_t k = KEYSTREAM_PERIOD; k < block.size(); k += KEYSTREAM_PERIOD) {
    const std::size_t n = std::min(KEYSTREAM_PERIOD, block.size() - k);
    if (std::memcmp(block.data(), block.data() + k, n) != 0) return false;
  }
  return true;
}

std::string suffix_problem(std::string_view suffix) {
  if (suffix.empty()) return "the suffix is empty";
  if (suffix.size() > kMaxSuffix) return "the suffix is longer than 255 bytes";
  if (suffix.find('\0') != std::string_view::npos || suffix.find('/') != std::string_view::npos)
    return "the suffix holds a character that no file name can hold";
  return {};
}

void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Why block `index` of this length cannot have this origin; empty when it can.
std::string origin_problem(std::size_t index, std::size_t block_length, const BlockOrigin& origin) {
  const std::string block = concat("block ", std::to_string(index));
  if (static_cast<std::uint8_t>(origin.source) > kLastSource)
    return concat("the origin of ", block, " has an unknown source (",
                  std::to_string(static_cast<unsigned>(origin.source)), ")");
  if (block_length == 0 && origin.source != BlockSource::none)
    return concat(block, " is empty, yet its origin is ", source_name(origin.source), " and not none");
  if (block_length != 0 && origin.source == BlockSource::none)
    return concat(block, " holds keystream, yet its origin is none");
  if (origin.evidence.size() > kMaxEvidence)
    return concat("the evidence of ", block, " is longer than 65535 bytes");
  if (origin.evidence.find('\0') != std::string::npos) return concat("the evidence of ", block, " holds a NUL character");
  return {};
}

// Reads the file's fields in order; running past the end means truncation.
class Reader {
 public:
  Reader(ByteView bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  ByteView take(std::size_t n) {
    if (n > bytes_.size() - position_) throw KeystreamFileError(concat(name_, " is truncated or damaged."));
    const ByteView piece = bytes_.subspan(position_, n);
    position_ += n;
    return piece;
  }
  std::uint8_t u8() { return take(1)[0]; }
  std::uint16_t u16() {
    const ByteView b = take(2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  std::uint32_t u32() {
    const ByteView b = take(4);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }
  [[nodiscard]] std::size_t position() const noexcept { return position_; }

 private:
  ByteView bytes_;
  const std::string& name_;
  std::size_t position_ = 0;
};

}  // namespace

void save_keystream_file(const std::filesystem::path& path, const Keystream& keystream, std::string_view suffix,
                         const KeystreamOrigins& origins) {
  if (const std::string problem = suffix_problem(suffix); !problem.empty())
    throw KeystreamFileError(concat("Cannot save the keystream: ", problem, "."));
  if (keystream.empty()) throw KeystreamFileError("Cannot save the keystream: it holds no block.");
  if (keystream.size() > kMaxBlocks) throw KeystreamFileError("Cannot save the keystream: it holds too many blocks.");
  if (origins.size() != keystream.size())
    throw KeystreamFileError(concat("Cannot save the keystream: it holds ", std::to_string(keystream.size()),
                                    " blocks but ", std::to_string(origins.size()), " block origins."));
  for (std::size_t i = 0; i < keystream.size(); ++i) {
    if (keystream[i].size() > CHUNK_SIZE)
      throw KeystreamFileError(
          concat("Cannot save the keystream: block ", std::to_string(i), " is longer than a chunk."));
    // Every block of a Krel keystream, proved or inferred, is its cycle repeated.
    if (!is_periodic(keystream[i]))
      throw KeystreamFileError(concat("Cannot save the keystream: block ", std::to_string(i),
                                      " does not repeat every 512 bytes, as every block of a Krel keystream does."));
    if (const std::string problem = origin_problem(i, keystream[i].size(), origins[i]); !problem.empty())
      throw KeystreamFileError(concat("Cannot save the keystream: ", problem, "."));
  }

  Bytes content(kMagic, kMagic + sizeof kMagic);
  put_u32(content, kVersion2);
  put_u32(content, static_cast<std::uint32_t>(suffix.size()));
  content.insert(content.end(), suffix.begin(), suffix.end());
  put_u32(content, static_cast<std::uint32_t>(keystream.size()));
  for (const Bytes& block : keystream) put_u32(content, static_cast<std::uint32_t>(block.size()));
  for (const BlockOrigin& origin : origins) {
    content.push_back(static_cast<std::uint8_t>(origin.source));
    put_u16(content, static_cast<std::uint16_t>(origin.evidence.size()));
    content.insert(content.end(), origin.evidence.begin(), origin.evidence.end());
  }
  for (const Bytes& block : keystream)
    content.insert(content.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(stored_length(block.size())));
  detail::Hasher hasher(detail::HashAlgorithm::sha256);
  hasher.update(content);
  const detail::Digest digest = hasher.finish();
  content.insert(content.end(), digest.begin(), digest.end());

  try {
    detail::AtomicOutputFile file(path);
    file.write(content);
    file.commit(true);
  } catch (const std::system_error& error) {
    throw KeystreamFileError(
        concat("Could not write keystream file ", path_to_utf8(path), ": ", detail::error_text(error.code())));
  }
}

SavedKeystream load_keystream_file(const std::filesystem::path& path) {
  const std::string name = path_to_utf8(path);
  // The magic and the version are read first: they tell how large the file
  // may be, and a file that is no keystream file is not read any further.
  std::string raw;
  std::uint32_t version = 0;
  try {
    detail::InputFile file(path);
    std::uint8_t head[kHeadSize];
    std::size_t got = 0;
    while (got < kHeadSize) {
      const std::size_t n = file.read(std::span<std::uint8_t>(head + got, kHeadSize - got));
      if (n == 0) break;
      got += n;
    }
    if (got < sizeof kMagic || std::memcmp(head, kMagic, sizeof kMagic) != 0)
      throw KeystreamFileError(concat(name, " is not a keystream file."));
    if (got < kHeadSize) throw KeystreamFileError(concat(name, " is truncated or damaged."));
    version = std::uint32_t{head[8]} | std::uint32_t{head[9]} << 8 | std::uint32_t{head[10]} << 16 |
              std::uint32_t{head[11]} << 24;
    if (version != kVersion1 && version != kVersion2)
      throw KeystreamFileError(concat(name, " is a keystream file of version ", std::to_string(version),
                                      ", which this program cannot read (it reads versions 1 and 2)."));
    const std::uint64_t limit = version == kVersion1 ? kMaxFileSizeV1 : kMaxFileSizeV2;
    raw.assign(reinterpret_cast<const char*>(head), kHeadSize);
    // read_rest checks a regular file's whole size against `limit`; what it
    // reads of a pipe is checked here.
    raw += detail::read_rest(file, limit);
    if (raw.size() > limit) throw std::length_error("file too large");
  } catch (const std::system_error& error) {
    throw KeystreamFileError(concat("Could not read keystream file ", name, ": ", detail::error_text(error.code())));
  } catch (const std::length_error&) {
    throw KeystreamFileError(concat(name, " is not a keystream file: it is far too large."));
  }
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());

  // The digest covers everything before it; check it before trusting any field.
  if (bytes.size() < kHeadSize + kDigestSize) throw KeystreamFileError(concat(name, " is truncated or damaged."));
  const ByteView body = bytes.first(bytes.size() - kDigestSize);
  detail::Hasher hasher(detail::HashAlgorithm::sha256);
  hasher.update(body);
  const detail::Digest digest = hasher.finish();
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestSize))
    throw KeystreamFileError(concat(name, " is truncated or damaged: its content does not match its digest."));

  Reader fields(body, name);
  fields.take(kHeadSize);
  SavedKeystream saved;
  const std::uint32_t suffix_length = fields.u32();
  if (suffix_length > kMaxSuffix) throw KeystreamFileError(concat(name, " is damaged: its suffix is too long."));
  const ByteView suffix = fields.take(suffix_length);
  saved.suffix.assign(suffix.begin(), suffix.end());
  if (const std::string problem = suffix_problem(saved.suffix); !problem.empty())
    throw KeystreamFileError(concat(name, " is damaged: ", problem, "."));

  const std::uint32_t count = fields.u32();
  if (count == 0 || count > kMaxBlocks)
    throw KeystreamFileError(concat(name, " is damaged: it holds ", std::to_string(count), " blocks."));
  std::vector<std::uint32_t> lengths(count);
  for (std::uint32_t& length : lengths) {
    length = fields.u32();
    if (length > CHUNK_SIZE) throw KeystreamFileError(concat(name, " is damaged: a block is longer than a chunk."));
  }

  saved.origins.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    BlockOrigin& origin = saved.origins[i];
    if (version == kVersion1) {
      // Version 1 saved proved pairs alone.
      origin.source = lengths[i] == 0 ? BlockSource::none : BlockSource::pair;
      continue;
    }
    origin.source = static_cast<BlockSource>(fields.u8());
    const ByteView evidence = fields.take(fields.u16());
    origin.evidence.assign(evidence.begin(), evidence.end());
    if (const std::string problem = origin_problem(i, lengths[i], origin); !problem.empty())
      throw KeystreamFileError(concat(name, " is damaged: ", problem, "."));
  }

  saved.keystream.reserve(count);
  for (const std::uint32_t length : lengths) {
    // A full block is kept as its cycle alone: it decrypts its whole chunk
    // exactly as the full-length block it was cut from, and a keystream of a
    // multi-gigabyte pair then loads in a few megabytes.
    const ByteView stored = fields.take(stored_length(length));
    saved.keystream.emplace_back(stored.begin(), stored.end());
  }
  if (fields.position() != body.size())
    throw KeystreamFileError(concat(name, " is damaged: it holds bytes beyond its last block."));
  return saved;
}

}  // namespace dadadev
