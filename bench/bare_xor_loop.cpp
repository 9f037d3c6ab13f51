// The floor for the throughput of `dadadev recover` (see
// bench/recover_throughput.sh): every file of a tree whose name ends in
// ".Krel" is read once in 1 MiB pieces, XORed with a 512-byte cycle and
// written once beside it under its name without the suffix. Nothing else: no
// detection, no temporary file and rename, no keystream chunks, no log, no
// progress. The cycle is a fixed one, so the outputs are not real
// decryptions; only the work counts.
//
// Usage: bare_xor_loop TREE
// Prints the number of files and bytes done. POSIX only.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr std::size_t kPeriod = 512;
constexpr std::string_view kSuffix = ".Krel";

using Cycle = std::array<std::uint8_t, kPeriod>;

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "bare_xor_loop: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
  std::exit(1);
}

// data[k] ^= cycle[(phase + k) % kPeriod], a word at a time.
void xor_with_cycle(std::uint8_t* data, std::size_t size, const Cycle& cycle, std::size_t phase) {
  alignas(64) Cycle rotated;
  std::memcpy(rotated.data(), cycle.data() + phase, kPeriod - phase);
  std::memcpy(rotated.data() + (kPeriod - phase), cycle.data(), phase);
  std::size_t k = 0;
  for (; k + kPeriod <= size; k += kPeriod) {
    for (std::size_t w = 0; w < kPeriod; w += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, data + k + w, 8);
      std::memcpy(&b, rotated.data() + w, 8);
      a ^= b;
      std::memcpy(data + k + w, &a, 8);
    }
  }
  for (std::size_t j = 0; k + j < size; ++j) data[k + j] ^= rotated[j];
}

std::uint64_t decrypt_file(const fs::path& input, const fs::path& output, const Cycle& cycle,
                           std::vector<std::uint8_t>& buffer) {
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("cannot open", input);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("cannot create", output);
  std::uint64_t offset = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", input);
    }
    if (got == 0) break;
    const auto size = static_cast<std::size_t>(got);
    xor_with_cycle(buffer.data(), size, cycle, static_cast<std::size_t>(offset % kPeriod));
    for (std::size_t put = 0; put < size;) {
      const ssize_t wrote = ::write(out, buffer.data() + put, size - put);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", output);
      }
      put += static_cast<std::size_t>(wrote);
    }
    offset += size;
  }
  if (::close(out) != 0) fail("cannot close", output);
  ::close(in);
  return offset;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_xor_loop TREE\n");
    return 2;
  }

  // The whole list first, so that the outputs never show up in it.
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator it(argv[1], error), end; !error && it != end; it.increment(error)) {
    const std::string& name = it->path().native();
    if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && it->is_regular_file(error)) files.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "bare_xor_loop: cannot list %s: %s\n", argv[1], error.message().c_str());
    return 1;
  }

  Cycle cycle;
  std::uint64_t state = 0x4B72656C;
  for (std::uint8_t& byte : cycle) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<std::uint8_t>(state >> 56);
  }

  std::vector<std::uint8_t> buffer(kPieceSize);
  std::uint64_t bytes = 0;
  for (const fs::path& input : files) {
    fs::path output = input;
    output.replace_filename(input.filename().native().substr(0, input.filename().native().size() - kSuffix.size()));
    bytes += decrypt_file(input, output, cycle, buffer);
  }
  std::printf("%zu files, %llu bytes\n", files.size(), static_cast<unsigned long long>(bytes));
  return 0;
}
