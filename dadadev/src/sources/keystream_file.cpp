#include "dadadev/keystream_file.hpp"

#include <algorithm>
#include <optional>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "byte_fields.hpp"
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
std::size_t stored_length(std::size_t block_length) { return cycle_bytes_held(block_length); }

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

// Reads the file's fields in order from `file`, a block of the file at a
// time, up to `end` (where the digest begins); running past it means
// truncation. What it reads goes to `hasher`.
class Reader {
 public:
  Reader(detail::InputFile& file, std::uint64_t end, const std::string& name, detail::Hasher* hasher)
      : file_(file), end_(end), name_(name), hasher_(hasher) {}

  void read(std::uint8_t* out, std::size_t n) {
    if (n > end_ - position_) throw KeystreamFileError(concat(name_, " is truncated or damaged."));
    while (n > 0) {
      if (at_ == filled_) refill();
      const std::size_t piece = std::min(n, filled_ - at_);
      std::memcpy(out, buffer_.data() + at_, piece);
      at_ += piece;
      out += piece;
      n -= piece;
      position_ += piece;
    }
  }
  std::string text(std::size_t n) {
    std::string value(n, '\0');
    read(reinterpret_cast<std::uint8_t*>(value.data()), n);
    return value;
  }
  Bytes bytes(std::size_t n) {
    Bytes value(n);
    read(value.data(), n);
    return value;
  }
  std::uint8_t u8() {
    std::uint8_t b = 0;
    read(&b, 1);
    return b;
  }
  std::uint16_t u16() {
    std::uint8_t b[2];
    read(b, 2);
    return static_cast<std::uint16_t>(detail::le16(b, 0));
  }
  std::uint32_t u32() {
    std::uint8_t b[4];
    read(b, 4);
    return detail::le32(b, 0);
  }
  void skip(std::uint64_t n) {
    std::uint8_t scrap[4096];
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scrap));
      read(scrap, piece);
      n -= piece;
    }
  }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

 private:
  void refill() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - position_));
    filled_ = file_.read(std::span<std::uint8_t>(buffer_.data(), want));
    at_ = 0;
    if (filled_ == 0) throw KeystreamFileError(concat(name_, " is truncated or damaged."));
    if (hasher_ != nullptr) hasher_->update(ByteView(buffer_.data(), filled_));
  }

  detail::InputFile& file_;
  std::uint64_t end_;
  const std::string& name_;
  detail::Hasher* hasher_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256 * 1024);
  std::size_t filled_ = 0, at_ = 0;
  std::uint64_t position_ = 0;
};

// The largest size a file of this version whose leading fields are these can
// have (every evidence at its largest), or nullopt when those fields are not
// valid (the full check then tells why). Reads the fields before the origins:
// at most 4 MiB.
std::optional<std::uint64_t> largest_size_by_fields(detail::InputFile& file, std::uint64_t size, std::uint32_t version,
                                                    const std::string& name) {
  try {
    file.seek(kHeadSize);
    Reader fields(file, size, name, nullptr);
    const std::uint32_t suffix_length = fields.u32();
    if (suffix_length > kMaxSuffix) return std::nullopt;
    fields.skip(suffix_length);
    const std::uint32_t count = fields.u32();
    if (count == 0 || count > kMaxBlocks) return std::nullopt;
    std::uint64_t largest = kHeadSize + 4 + suffix_length + 4 + std::uint64_t{4} * count + kDigestSize;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t length = fields.u32();
      if (length > CHUNK_SIZE) return std::nullopt;
      largest += stored_length(length);
    }
    if (version == kVersion2) largest += std::uint64_t{count} * (1 + 2 + kMaxEvidence);
    return largest;
  } catch (const KeystreamFileError&) {
    return std::nullopt;  // cut short: the digest tells
  }
}

}  // namespace

void save_keystream_file(const std::filesystem::path& path, const Keystream& keystream, std::string_view suffix,
                         const KeystreamOrigins& origins, const WriteGuard& guard) {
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
    // Never over its own victims: names with its suffix are refused too.
    WriteGuard own = guard;
    own.suffixes.emplace_back(suffix);
    write_file_safely(path, content, own, FileAccess::owner_only);
  } catch (const UnsafeTargetError& error) {
    throw KeystreamTargetError(concat("Could not write keystream file ", path_to_utf8(path), ": ", error.reason()),
                               error.reason(), path);
  } catch (const std::system_error& error) {
    throw KeystreamFileError(
        concat("Could not write keystream file ", path_to_utf8(path), ": ", detail::error_text(error.code())), path,
        error_kind(error.code()));
  }
}

void save_keystream_file(const std::filesystem::path& path, const KnownKeystream& keystream, const WriteGuard& guard) {
  save_keystream_file(path, keystream.blocks(), keystream.suffix(), keystream.origins(), guard);
}

KnownKeystream load_keystream_file(const std::filesystem::path& path) {
  const std::string name = path_to_utf8(path);
  try {
    // Only a regular file, opened without waiting on a FIFO: its size is
    // then known before anything is read.
    detail::InputFile file(path, detail::InputFile::Kind::regular_only);
    const std::uint64_t size = file.size();
    // The magic and the version are read first: they tell how large the file
    // may be, and a file that is no keystream file is not read any further.
    std::uint8_t head[kHeadSize];
    const std::size_t got = file.read(head);
    if (got < sizeof kMagic || std::memcmp(head, kMagic, sizeof kMagic) != 0)
      throw KeystreamFileError(concat(name, " is not a keystream file."));
    if (got < kHeadSize) throw KeystreamFileError(concat(name, " is truncated or damaged."));
    const std::uint32_t version = detail::le32(head, 8);
    if (version != kVersion1 && version != kVersion2)
      throw KeystreamFileError(concat(name, " is a keystream file of version ", std::to_string(version),
                                      ", which this program cannot read (it reads versions 1 and 2)."));
    if (size > (version == kVersion1 ? kMaxFileSizeV1 : kMaxFileSizeV2))
      throw KeystreamFileError(concat(name, " is not a keystream file: it is far too large."));
    // The block count and lengths bound the size far closer: a file larger
    // than they allow is refused before its bulk is read.
    if (const std::optional<std::uint64_t> largest = largest_size_by_fields(file, size, version, name);
        largest && size > *largest)
      throw KeystreamFileError(concat(name, " is damaged: it holds bytes beyond its last block."));
    if (size < kHeadSize + kDigestSize) throw KeystreamFileError(concat(name, " is truncated or damaged."));

    // The digest covers everything before it; check it before trusting any
    // field. Read a block at a time: memory goes to what the file holds.
    const std::uint64_t body_size = size - kDigestSize;
    detail::Digest digest{};
    {
      file.rewind();
      detail::Hasher hasher(detail::HashAlgorithm::sha256);
      Reader whole(file, body_size, name, &hasher);
      whole.skip(body_size);
      digest = hasher.finish();
      std::uint8_t stored[kDigestSize];
      if (file.read(stored) != kDigestSize || !std::equal(digest.begin(), digest.end(), stored))
        throw KeystreamFileError(concat(name, " is truncated or damaged: its content does not match its digest."));
    }

    file.rewind();
    detail::Hasher again(detail::HashAlgorithm::sha256);
    Reader fields(file, body_size, name, &again);
    fields.skip(kHeadSize);
    const std::uint32_t suffix_length = fields.u32();
    if (suffix_length > kMaxSuffix) throw KeystreamFileError(concat(name, " is damaged: its suffix is too long."));
    std::string suffix = fields.text(suffix_length);
    if (const std::string problem = suffix_problem(suffix); !problem.empty())
      throw KeystreamFileError(concat(name, " is damaged: ", problem, "."));

    const std::uint32_t count = fields.u32();
    if (count == 0 || count > kMaxBlocks)
      throw KeystreamFileError(concat(name, " is damaged: it holds ", std::to_string(count), " blocks."));
    std::vector<std::uint32_t> lengths(count);
    for (std::uint32_t& length : lengths) {
      length = fields.u32();
      if (length > CHUNK_SIZE) throw KeystreamFileError(concat(name, " is damaged: a block is longer than a chunk."));
    }

    KeystreamOrigins origins(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      BlockOrigin& origin = origins[i];
      if (version == kVersion1) {
        // Version 1 saved proved pairs alone.
        origin.source = lengths[i] == 0 ? BlockSource::none : BlockSource::pair;
        continue;
      }
      origin.source = static_cast<BlockSource>(fields.u8());
      origin.evidence = fields.text(fields.u16());
      if (const std::string problem = origin_problem(i, lengths[i], origin); !problem.empty())
        throw KeystreamFileError(concat(name, " is damaged: ", problem, "."));
    }

    Keystream blocks;
    blocks.reserve(count);
    // A full block is kept as its cycle alone: it decrypts its whole chunk
    // exactly as the full-length block it was cut from, and a keystream of a
    // multi-gigabyte pair then loads in a few megabytes.
    for (const std::uint32_t length : lengths) blocks.push_back(fields.bytes(stored_length(length)));
    if (fields.position() != body_size)
      throw KeystreamFileError(concat(name, " is damaged: it holds bytes beyond its last block."));
    // What was parsed is what was checked: not written to in between.
    const detail::Digest parsed = again.finish();
    if (!std::equal(parsed.begin(), parsed.end(), digest.begin()))
      throw KeystreamFileError(concat(name, " changed while it was read."));
    return KnownKeystream(std::move(blocks), std::move(origins), std::move(suffix));
  } catch (const KeystreamFileError& error) {
    if (!error.path().empty()) throw;
    throw KeystreamFileError(error.what(), path, error.kind());
  } catch (const std::system_error& error) {
    throw KeystreamFileError(concat("Could not read keystream file ", name, ": ", detail::error_text(error.code())),
                             path, error_kind(error.code()));
  }
}

}  // namespace dadadev
