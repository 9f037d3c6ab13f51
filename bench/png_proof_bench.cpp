// Measures the PNG proof on real PNG files: MB/s of the whole-file check,
// of the check redone from the first byte at every chunk's end (as a driver
// proving chunk by chunk without resuming does), of the resumable state fed
// chunk by chunk, alone and through a copy per chunk; and what one copy of
// a state costs.
//   png_proof_bench FOLDER   every *.png under FOLDER

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"
#include "png_proof.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::detail::check_png_prefix;
using dadadev::detail::PlainReader;
using dadadev::detail::PngCheck;
using dadadev::detail::PngProofState;
using Clock = std::chrono::steady_clock;

PlainReader reader_of(const Bytes& bytes) {
  return [&bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min(into.size(), static_cast<std::size_t>(bytes.size() - offset));
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  };
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: png_proof_bench FOLDER\n";
    return 2;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (entry.is_regular_file() && ext == ".png") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());

  double bytes = 0;
  double whole_time = 0;
  double redone_bytes = 0;
  double redone_time = 0;
  double resumed_time = 0;
  double copied_time = 0;
  double copy_time = 0;
  std::uint64_t copies = 0;
  int damaged = 0;
  int differ = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PlainReader read = reader_of(file);

    auto start = Clock::now();
    const PngCheck whole = check_png_prefix(read, file.size());
    whole_time += seconds_since(start);
    bytes += static_cast<double>(file.size());
    if (whole.verdict != PngCheck::Verdict::clean) {
      ++damaged;
      std::cout << path.filename().string() << ": " << whole.message << "\n";
    }

    start = Clock::now();
    for (std::uint64_t end = CHUNK_SIZE;; end += CHUNK_SIZE) {
      const std::uint64_t prefix = std::min<std::uint64_t>(end, file.size());
      (void)check_png_prefix(read, prefix);
      redone_bytes += static_cast<double>(prefix);
      if (prefix == file.size()) break;
    }
    redone_time += seconds_since(start);

    // Fed chunk by chunk, straight.
    start = Clock::now();
    PngProofState state;
    for (std::uint64_t at = 0; at < file.size(); at += CHUNK_SIZE)
      state.read(std::span<const std::uint8_t>(file).subspan(at, std::min<std::uint64_t>(CHUNK_SIZE, file.size() - at)));
    resumed_time += seconds_since(start);
    const PngCheck resumed = state.result();
    if (resumed.verdict != whole.verdict || resumed.message != whole.message ||
        resumed.crc_checked_end != whole.crc_checked_end || resumed.image_ended != whole.image_ended)
      ++differ;

    // As a driver tries a candidate: each chunk read by a copy kept when clean.
    start = Clock::now();
    PngProofState kept;
    for (std::uint64_t at = 0; at < file.size(); at += CHUNK_SIZE) {
      PngProofState candidate = kept;
      if (candidate.read(std::span<const std::uint8_t>(file).subspan(at, std::min<std::uint64_t>(CHUNK_SIZE, file.size() - at))))
        kept = std::move(candidate);
    }
    copied_time += seconds_since(start);

    // One copy mid-stream: zlib's state and window, the rows, the fields.
    PngProofState middle;
    middle.read(std::span<const std::uint8_t>(file).first(std::min<std::size_t>(CHUNK_SIZE, file.size() / 2)));
    constexpr int rounds = 2000;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      PngProofState copy = middle;
      if (copy.offset() != middle.offset()) std::abort();
    }
    copy_time += seconds_since(start);
    copies += rounds;
  }
  const double mb = 1e6;
  std::printf("%zu PNG files, %.1f MB, %d not clean\n", paths.size(), bytes / mb, damaged);
  std::printf("whole-file check:             %8.1f MB/s of file (%.2f s)\n", bytes / mb / whole_time, whole_time);
  std::printf("redone at every chunk's end:  %8.1f MB/s of file (%.2f s, %.2fx the bytes)\n",
              bytes / mb / redone_time, redone_time, redone_bytes / bytes);
  std::printf("state fed chunk by chunk:      %8.1f MB/s of file (%.2f s), %d differ from the whole-file check\n",
              bytes / mb / resumed_time, resumed_time, differ);
  std::printf("a copy per chunk, kept:       %8.1f MB/s of file (%.2f s)\n", bytes / mb / copied_time, copied_time);
  std::printf("one copy mid-stream:          %8.2f us\n", copy_time / static_cast<double>(copies) * 1e6);
  return 0;
}
