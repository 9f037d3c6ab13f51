#include "krel_model.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>

namespace krelgen {

namespace {

// SplitMix64: tiny, fully specified, the same everywhere.
std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

Cycle KrelModel::cycle(std::uint64_t chunk) const noexcept {
  std::uint64_t state = seed_ ^ (chunk * 0xD1B54A32D192ED03ull);
  Cycle cycle{};
  for (std::size_t k = 0; k < cycle.size(); k += 8) {
    const std::uint64_t word = splitmix(state);
    for (std::size_t b = 0; b < 8; ++b) cycle[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return cycle;
}

void KrelModel::apply(std::span<std::uint8_t> data, std::uint64_t offset) const noexcept {
  std::size_t k = 0;
  while (k < data.size()) {
    const std::uint64_t x = offset + k;
    const std::size_t within = static_cast<std::size_t>(x % dadadev::CHUNK_SIZE);
    const std::size_t length = std::min(data.size() - k, dadadev::CHUNK_SIZE - within);
    const Cycle c = cycle(x / dadadev::CHUNK_SIZE);
    for (std::size_t j = 0; j < length; ++j) data[k + j] ^= c[(within + j) % dadadev::KEYSTREAM_PERIOD];
    k += length;
  }
}

dadadev::Keystream KrelModel::keystream(std::size_t blocks) const {
  dadadev::Keystream keystream;
  for (std::size_t i = 0; i < blocks; ++i) {
    const Cycle c = cycle(i);
    keystream.emplace_back(c.begin(), c.end());
  }
  return keystream;
}

void KrelModel::encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output) const {
  std::ifstream in(input, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8(input));
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + utf8(output));
  dadadev::Bytes buffer(1 << 20);
  std::uint64_t offset = 0;
  while (in) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    apply(std::span(buffer).first(got), offset);
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(got));
    offset += got;
  }
  if (in.bad() || !out.flush()) throw std::runtime_error("cannot encrypt " + utf8(input) + " to " + utf8(output));
}

dadadev::Bytes random_bytes(std::uint64_t seed, std::size_t size) {
  dadadev::Bytes bytes(size);
  std::uint64_t state = seed;
  for (std::size_t k = 0; k < size; k += 8) {
    const std::uint64_t word = splitmix(state);
    for (std::size_t b = 0; b < 8 && k + b < size; ++b) bytes[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return bytes;
}

dadadev::Bytes text_bytes(std::uint64_t seed, std::size_t size) {
  static constexpr std::string_view words[] = {
      "invoice", "the",  "quarterly", "report", "of",    "budget", "meeting", "notes", "and",
      "project", "plan", "customer",  "for",    "draft", "final",  "review",  "march", "total"};
  dadadev::Bytes bytes;
  bytes.reserve(size);
  std::uint64_t state = seed;
  while (bytes.size() < size) {
    const std::uint64_t r = splitmix(state);
    const std::string_view word = words[r % std::size(words)];
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.push_back((r >> 32) % 11 == 0 ? '\n' : ' ');
  }
  bytes.resize(size);
  return bytes;
}

void write_file(const std::filesystem::path& path, dadadev::ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + utf8(path));
}

dadadev::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + utf8(path));
  dadadev::Bytes bytes(static_cast<std::size_t>(std::filesystem::file_size(path)));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(in.gcount()) != bytes.size()) throw std::runtime_error("cannot read " + utf8(path));
  return bytes;
}

}  // namespace krelgen
