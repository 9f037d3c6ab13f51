#pragma once
// A model of Krel's encryption, to build infected fixtures instead of storing
// them: one random 512-byte cycle per chunk, drawn from a seed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "dadadev/keystream.hpp"

namespace krelgen {

using Cycle = std::array<std::uint8_t, dadadev::KEYSTREAM_PERIOD>;

/// The infection of one seed. Deterministic on every host and compiler.
class KrelModel {
 public:
  explicit KrelModel(std::uint64_t seed) noexcept : seed_(seed) {}

  /// The cycle of chunk `chunk`.
  [[nodiscard]] Cycle cycle(std::uint64_t chunk) const noexcept;

  /// XORs `data`, the piece of a file that starts at `offset`, in place.
  /// Encrypting and decrypting are the same operation.
  void apply(std::span<std::uint8_t> data, std::uint64_t offset) const noexcept;

  /// `blocks` full blocks of KEYSTREAM_PERIOD bytes, as a recovery would use.
  [[nodiscard]] dadadev::Keystream keystream(std::size_t blocks) const;

  /// Writes the encrypted content of `input` to `output`, streaming.
  void encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output) const;

 private:
  std::uint64_t seed_;
};

/// Bytes of high entropy (like compressed or encrypted data).
[[nodiscard]] dadadev::Bytes random_bytes(std::uint64_t seed, std::size_t size);

/// Bytes of readable text (low entropy, like a document's cleartext).
[[nodiscard]] dadadev::Bytes text_bytes(std::uint64_t seed, std::size_t size);

/// Writes `bytes` to `path`, replacing it; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, dadadev::ByteView bytes);

/// The whole content of `path`; throws std::runtime_error on failure.
[[nodiscard]] dadadev::Bytes read_file(const std::filesystem::path& path);

}  // namespace krelgen
