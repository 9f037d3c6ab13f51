#include "test_helpers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "dadadev/path_text.hpp"

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "dadadev-test-";
  if (info != nullptr) name += std::string(info->name()).substr(0, 40);
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  name.append("-").append(std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007));
  name.append("-").append(std::to_string(counter++));
  path_ = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::filesystem::path& name, dadadev::ByteView bytes) const {
  const std::filesystem::path target = path_ / name;
  std::filesystem::create_directories(target.parent_path());
  krelgen::write_file(target, bytes);
  return target;
}

dadadev::Bytes bytes_of(std::string_view text) { return dadadev::Bytes(text.begin(), text.end()); }

std::string not_its_type(std::string_view extension) {
  return "  Note: the decrypted head is not a valid " + std::string(extension) +
         " header: the file may be of another type, not have been encrypted, or the keystream be wrong.";
}

::testing::AssertionResult same_bytes(dadadev::ByteView actual, dadadev::ByteView expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t k = 0; k < common; ++k) {
    if (actual[k] != expected[k])
      return ::testing::AssertionFailure() << "first difference at offset " << k << ": " << int{actual[k]}
                                           << " instead of " << int{expected[k]};
  }
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " bytes instead of " << expected.size();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_keystream(const dadadev::Keystream& actual, const dadadev::Keystream& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " blocks instead of " << expected.size();
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (auto same = same_bytes(actual[i], expected[i]); !same) return ::testing::AssertionFailure() << "block " << i << ": " << same.message();
  }
  return ::testing::AssertionSuccess();
}

dadadev::KeystreamOrigins origins_of(const dadadev::Keystream& keystream, dadadev::BlockSource source,
                                    std::string_view evidence) {
  dadadev::KeystreamOrigins origins;
  origins.reserve(keystream.size());
  for (const dadadev::Bytes& block : keystream) {
    if (block.empty())
      origins.push_back({});
    else
      origins.push_back({source, std::string(evidence)});
  }
  return origins;
}

namespace {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(dadadev::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

dadadev::Bytes png_file(std::size_t body_size) {
  dadadev::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  put_be32(png, 13);
  const std::size_t type_at = png.size();
  for (const char c : std::string("IHDR")) png.push_back(static_cast<std::uint8_t>(c));
  put_be32(png, 448);
  put_be32(png, 448);
  for (const std::uint8_t b : {8, 6, 0, 0, 0}) png.push_back(b);
  put_be32(png, crc32(png.data() + type_at, png.size() - type_at));
  const dadadev::Bytes body = krelgen::random_bytes(99, body_size);
  png.insert(png.end(), body.begin(), body.end());
  return png;
}

std::string label(const std::filesystem::path& path) { return dadadev::path_to_utf8(path); }

#ifndef _WIN32
::testing::AssertionResult in_child(const std::function<std::string()>& body, std::string& output) {
  int fds[2];
  if (::pipe(fds) != 0) return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    ::close(fds[0]);
    int status = 0;
    std::string text;
    try {
      text = body();
    } catch (const std::exception& error) {
      text = std::string("the child failed: ") + error.what();
      status = 3;
    }
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t put = ::write(fds[1], text.data() + done, text.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ::_exit(4);
      done += static_cast<std::size_t>(put);
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  output.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "the child ended with status " << status << ": " << output;
  return ::testing::AssertionSuccess();
}

void become_nobody() {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
    throw std::runtime_error(std::string("cannot drop privileges: ") + std::strerror(errno));
  if (::geteuid() == 0) throw std::runtime_error("still privileged");
}
#endif

std::function<std::size_t(std::uint64_t, std::span<std::uint8_t>)> reader_of(dadadev::ByteView bytes) {
  return [bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(into.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  };
}

}  // namespace testing_support
