#pragma once
// Shared by the tests: scratch folders, byte helpers, captured logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dadadev/block_origin.hpp"
#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/log.hpp"
#include "krel_model.hpp"

namespace testing_support {

/// A fresh folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  /// Writes `bytes` at `name` below the folder (creating subfolders) and returns its path.
  std::filesystem::path write(const std::filesystem::path& name, dadadev::ByteView bytes) const;

 private:
  std::filesystem::path path_;
};

[[nodiscard]] dadadev::Bytes bytes_of(std::string_view text);

/// The line a walk logs after a file whose decrypted head is not of the type
/// `extension` (as the name spells it, dot included) says.
[[nodiscard]] std::string not_its_type(std::string_view extension);

/// Byte-for-byte equality that reports the first differing offset instead of
/// printing megabytes of buffer.
[[nodiscard]] ::testing::AssertionResult same_bytes(dadadev::ByteView actual, dadadev::ByteView expected);

/// Same number of blocks and every block equal (reported as for same_bytes).
[[nodiscard]] ::testing::AssertionResult same_keystream(const dadadev::Keystream& actual,
                                                        const dadadev::Keystream& expected);

/// One origin per block, as a save needs them: `source` and `evidence` for
/// each non-empty block, none (without evidence) for each empty one.
[[nodiscard]] dadadev::KeystreamOrigins origins_of(const dadadev::Keystream& keystream,
                                                   dadadev::BlockSource source = dadadev::BlockSource::pair,
                                                   std::string_view evidence = "a test pair");

/// Every message a library call logs, in order.
struct MessageLog {
  std::vector<std::string> messages;
  [[nodiscard]] dadadev::LogCallback callback() {
    return [this](std::string_view message) { messages.emplace_back(message); };
  }
};

/// A PNG signature and a valid IHDR chunk, followed by `body_size` random
/// bytes: a compressed picture's head, whose entropy alone looks encrypted.
[[nodiscard]] dadadev::Bytes png_file(std::size_t body_size);

/// A file's cleartext as the picture checks read it (a PlainReader), from
/// bytes in memory that outlive the reader.
[[nodiscard]] std::function<std::size_t(std::uint64_t, std::span<std::uint8_t>)> reader_of(dadadev::ByteView bytes);

/// A path as the library shows it in messages.
[[nodiscard]] std::string label(const std::filesystem::path& path);

#ifndef _WIN32
/// Runs `body` in a child process, which may lower its own limits or drop
/// privileges without touching this one; `output` receives what it returned.
/// Fails when the child throws or ends otherwise than by returning.
::testing::AssertionResult in_child(const std::function<std::string()>& body, std::string& output);

/// Makes the calling process nobody (uid and gid 65534, no groups) when it
/// runs as root, which reads and lists everything whatever the modes; throws
/// when it cannot. Only ever called in a child of in_child.
void become_nobody();
#endif

}  // namespace testing_support
