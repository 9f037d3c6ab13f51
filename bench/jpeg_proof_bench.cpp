// Measures the JPEG proof on photo-like fixtures: how often a cycle with
// wrong key bytes is caught, how far past a wrong byte the decoder notices,
// how fast it decodes, and what other ways of driving libjpeg would cost.
//   jpeg_proof_bench detect [trials]   wrong cycles over chunk 1
//   jpeg_proof_bench latency [trials]  single wrong bytes: distance to the warning
//   jpeg_proof_bench speed             MB/s of compressed data, per way of decoding
//                                      (processor time), and a copy of the entropy check's state
//   jpeg_proof_bench memory WxH [progressive]  one check; peak memory from /proc
//   jpeg_proof_bench files PATH...     real files: the entropy check whole and in
//                                      chunks against libjpeg, and both speeds
//   jpeg_proof_bench detect-files TRIALS PATH...  wrong cycles over chunk 1 of
//                                      real files, the entropy check against libjpeg
//   jpeg_proof_bench mutate TRIALS PATH...  real files with wrong bytes, headers
//                                      included: the entropy check against libjpeg

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "dadadev/keystream.hpp"
#include "jpeg_entropy_check.hpp"
#include "jpeg_fixture.hpp"
#include "jpeg_proof.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::check_jpeg_prefix;
using dadadev::detail::JpegCheck;
using dadadev::detail::JpegEntropyCheck;
using dadadev::detail::PlainReader;
using krelgen::JpegFixture;

PlainReader reader_of(const Bytes& bytes) {
  return [&bytes](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min(into.size(), static_cast<std::size_t>(bytes.size() - offset));
    std::memcpy(into.data(), bytes.data() + offset, n);
    return n;
  };
}

std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct Kind {
  const char* name;
  JpegFixture fixture;
};

std::vector<Kind> kinds() {
  return {
      {"baseline", {.width = 2600, .height = 2000}},
      {"progressive", {.width = 2600, .height = 2000, .progressive = true}},
      {"restarts-8", {.width = 2600, .height = 2000, .restart_interval = 8}},
      {"restarts-1row", {.width = 2600, .height = 2000, .restart_rows = 1}},
      {"optimized", {.width = 2600, .height = 2000, .optimize_coding = true}},
      {"444", {.width = 2000, .height = 1600, .full_chroma = true}},
      {"grayscale", {.width = 3000, .height = 2400, .grayscale = true}},
      {"q75", {.width = 3600, .height = 2600, .quality = 75}},
  };
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regular files under each of `args`, in order.
std::vector<std::filesystem::path> files_under(const std::vector<std::string>& args) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& arg : args) {
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    } else {
      paths.push_back(arg);
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

JpegEntropyCheck entropy_check(const Bytes& bytes, std::size_t piece);

// The entropy check fed chunk by chunk up to `end`, as the proof feeds it.
JpegEntropyCheck entropy_prefix(const Bytes& bytes, std::size_t end) {
  JpegEntropyCheck check;
  for (std::size_t at = 0; at < end && check.read(std::span(bytes).subspan(at, std::min<std::size_t>(CHUNK_SIZE, end - at)));
       at += CHUNK_SIZE) {
  }
  if (end == bytes.size()) (void)check.finish();
  return check;
}

// Percentiles of distances, sorted in place.
struct Spread {
  std::vector<std::uint64_t> seen;
  int damaged = 0;
  std::string text(int runs) {
    std::sort(seen.begin(), seen.end());
    auto pct = [&](double p) {
      return static_cast<unsigned long long>(seen.empty() ? 0 : seen[static_cast<std::size_t>(p * (seen.size() - 1))]);
    };
    char line[160];
    std::snprintf(line, sizeof line, "damaged %4d/%d, seen after median %llu B, p90 %llu, p99 %llu, max %llu", damaged,
                  runs, pct(0.5), pct(0.9), pct(0.99), pct(1.0));
    return line;
  }
};

// Wrong key bytes over chunk 1: the same delta at the same positions of
// every 512-byte cycle. Distances count from the first wrong byte.
int detect(int trials) {
  std::uint64_t state = 42;
  for (const Kind& kind : kinds()) {
    for (const std::size_t wrong_bytes : {std::size_t{1}, std::size_t{5}}) {
      int runs = 0;
      Spread ours, theirs;
      for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        JpegFixture f = kind.fixture;
        f.seed = seed;
        const Bytes jpeg = krelgen::make_jpeg(f);
        if (jpeg.size() < 2 * CHUNK_SIZE) {
          std::cerr << kind.name << ": only " << jpeg.size() << " bytes\n";
          return 1;
        }
        for (int t = 0; t < trials / 4; ++t) {
          Bytes bad = jpeg;
          std::vector<std::size_t> positions;
          while (positions.size() < wrong_bytes) {
            const std::size_t k = next(state) % KEYSTREAM_PERIOD;
            if (std::find(positions.begin(), positions.end(), k) == positions.end()) positions.push_back(k);
          }
          std::vector<std::uint8_t> deltas;
          for (std::size_t i = 0; i < positions.size(); ++i) {
            std::uint8_t delta = 0;
            while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
            deltas.push_back(delta);
          }
          for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) {
            for (std::size_t i = 0; i < positions.size(); ++i) bad[block + positions[i]] ^= deltas[i];
          }
          const std::uint64_t first = CHUNK_SIZE + *std::min_element(positions.begin(), positions.end());
          ++runs;
          const JpegCheck c = check_jpeg_prefix(reader_of(bad), 2 * CHUNK_SIZE);
          if (c.verdict == JpegCheck::Verdict::damaged) {
            ++theirs.damaged;
            theirs.seen.push_back(c.bytes_read > first ? c.bytes_read - first : 0);
          }
          const JpegEntropyCheck e = entropy_prefix(bad, 2 * CHUNK_SIZE);
          if (e.damaged()) {
            ++ours.damaged;
            ours.seen.push_back(e.damage_seen_at() > first ? e.damage_seen_at() - first : 0);
          } else {
            std::cout << "  MISSED " << kind.name << " seed " << seed << " key byte " << positions.front() << "\n";
          }
        }
      }
      std::printf("%-14s %zu wrong: ours %s\n%-14s          libjpeg %s\n", kind.name, wrong_bytes,
                  ours.text(runs).c_str(), "", theirs.text(runs).c_str());
    }
  }
  return 0;
}

// Wrong cycles over chunk 1 of real files of two chunks or more, as detect.
int detect_files(const std::vector<std::filesystem::path>& paths, int trials) {
  std::uint64_t state = 99;
  for (const std::size_t wrong_bytes : {std::size_t{1}, std::size_t{5}}) {
    int runs = 0, both_clean = 0, only_libjpeg = 0;
    Spread ours, theirs;
    for (const auto& path : paths) {
      const Bytes jpeg = read_file(path);
      if (jpeg.size() < 2 * CHUNK_SIZE || jpeg[0] != 0xFF || jpeg[1] != 0xD8) continue;
      if (!entropy_prefix(jpeg, jpeg.size()).image_ended()) continue;
      // Only files whose image goes on past chunk 1: bytes after its end are no picture's.
      if (krelgen::jpeg_image_end(jpeg) < 2 * CHUNK_SIZE) continue;
      for (int t = 0; t < trials; ++t) {
        Bytes bad = jpeg;
        std::vector<std::size_t> positions;
        while (positions.size() < wrong_bytes) {
          const std::size_t k = next(state) % KEYSTREAM_PERIOD;
          if (std::find(positions.begin(), positions.end(), k) == positions.end()) positions.push_back(k);
        }
        std::vector<std::uint8_t> deltas;
        for (std::size_t i = 0; i < positions.size(); ++i) {
          std::uint8_t delta = 0;
          while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
          deltas.push_back(delta);
        }
        for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) {
          for (std::size_t i = 0; i < positions.size(); ++i) bad[block + positions[i]] ^= deltas[i];
        }
        const std::uint64_t first = CHUNK_SIZE + *std::min_element(positions.begin(), positions.end());
        ++runs;
        const JpegCheck c = check_jpeg_prefix(reader_of(bad), 2 * CHUNK_SIZE);
        const bool libjpeg_damaged = c.verdict == JpegCheck::Verdict::damaged;
        if (libjpeg_damaged) {
          ++theirs.damaged;
          theirs.seen.push_back(c.bytes_read > first ? c.bytes_read - first : 0);
        }
        const JpegEntropyCheck e = entropy_prefix(bad, 2 * CHUNK_SIZE);
        if (e.damaged()) {
          ++ours.damaged;
          ours.seen.push_back(e.damage_seen_at() > first ? e.damage_seen_at() - first : 0);
        } else {
          if (libjpeg_damaged) ++only_libjpeg;
          else ++both_clean;
          std::cout << "  MISSED " << path.filename().string() << " key byte " << positions.front()
                    << (libjpeg_damaged ? " (libjpeg saw it)" : "") << "\n";
        }
      }
    }
    std::printf("real files, %zu wrong: ours %s\n                  libjpeg %s; seen by libjpeg alone %d\n", wrong_bytes,
                ours.text(runs).c_str(), theirs.text(runs).c_str(), only_libjpeg);
  }
  return 0;
}

// Real files with one to three wrong bytes, half of them in the first 2 KiB
// (headers and tables): every file libjpeg calls damaged must be damaged for
// the entropy check too, and its verdict must not depend on the pieces.
int mutate(const std::vector<std::filesystem::path>& paths, int trials) {
  std::vector<Bytes> jpegs;
  for (const auto& path : paths) {
    Bytes jpeg = read_file(path);
    if (jpeg.size() >= 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8) jpegs.push_back(std::move(jpeg));
  }
  if (jpegs.empty()) return 2;
  std::uint64_t state = 12345;
  int both = 0, only_libjpeg = 0, only_ours = 0, neither = 0, unsupported = 0, cut_differs = 0;
  for (int t = 0; t < trials; ++t) {
    Bytes bad = jpegs[next(state) % jpegs.size()];
    const auto wrong = 1 + next(state) % 3;
    for (std::uint64_t i = 0; i < wrong; ++i) {
      const std::size_t at = next(state) % 2 ? next(state) % std::min<std::size_t>(bad.size(), 2048) : next(state) % bad.size();
      bad[at] ^= static_cast<std::uint8_t>(1 + next(state) % 255);
    }
    const JpegEntropyCheck whole = entropy_check(bad, bad.size());
    const JpegEntropyCheck cut = entropy_check(bad, 1 + next(state) % 100000);
    if (cut.status() != whole.status() || cut.message() != whole.message()) {
      ++cut_differs;
      std::cout << "  CUT DIFFERS: " << whole.message() << " / " << cut.message() << "\n";
    }
    const JpegCheck c = check_jpeg_prefix(reader_of(bad), bad.size());
    const bool libjpeg_damaged = c.verdict == JpegCheck::Verdict::damaged || !c.image_ended;
    const bool ours_damaged = !whole.image_ended();
    unsupported += whole.unsupported();
    if (libjpeg_damaged && ours_damaged) {
      ++both;
    } else if (libjpeg_damaged) {
      ++only_libjpeg;
      std::cout << "  LIBJPEG ALONE: " << c.message << "\n";
    } else if (ours_damaged) {
      ++only_ours;
    } else {
      ++neither;
    }
  }
  std::printf("%d files with wrong bytes: damaged for both %d, libjpeg alone %d, the entropy check alone %d, "
              "neither %d (unsupported %d); verdicts that depend on the pieces %d\n",
              trials, both, only_libjpeg, only_ours, neither, unsupported, cut_differs);
  return only_libjpeg == 0 && cut_differs == 0 ? 0 : 1;
}

// One wrong byte anywhere in picture data, the whole file checked.
int latency(int trials) {
  std::uint64_t state = 7;
  for (const Kind& kind : kinds()) {
    const Bytes jpeg = krelgen::make_jpeg(kind.fixture);
    const auto scans = krelgen::jpeg_scans(jpeg);
    Spread ours, theirs;
    int only_libjpeg = 0;
    for (int t = 0; t < trials; ++t) {
      const auto& scan = scans[next(state) % scans.size()];
      const std::size_t at = scan.begin + next(state) % (scan.end - scan.begin);
      Bytes bad = jpeg;
      std::uint8_t delta = 0;
      while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
      bad[at] ^= delta;
      const JpegCheck c = check_jpeg_prefix(reader_of(bad), bad.size());
      const bool libjpeg_damaged = c.verdict == JpegCheck::Verdict::damaged || !c.image_ended;
      if (libjpeg_damaged) {
        ++theirs.damaged;
        theirs.seen.push_back(c.bytes_read > at ? c.bytes_read - at : 0);
      }
      const JpegEntropyCheck e = entropy_prefix(bad, bad.size());
      if (e.damaged()) {
        ++ours.damaged;
        ours.seen.push_back(e.damage_seen_at() > at ? e.damage_seen_at() - at : 0);
      } else if (libjpeg_damaged) {
        ++only_libjpeg;
      }
    }
    std::printf("%-14s one wrong byte: ours %s\n%-14s                 libjpeg %s; seen by libjpeg alone %d\n",
                kind.name, ours.text(trials).c_str(), "", theirs.text(trials).c_str(), only_libjpeg);
  }
  return 0;
}

// Other ways of driving libjpeg, from memory, for comparison.
enum class Way { full_rgb, full_gray_ifast, eighth_gray, coefficients };

void decode_other(const Bytes& jpeg, Way way) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (way == Way::coefficients) {
    (void)jpeg_read_coefficients(&cinfo);
  } else {
    if (way != Way::full_rgb) {
      cinfo.dct_method = JDCT_IFAST;
      cinfo.do_fancy_upsampling = FALSE;
      cinfo.out_color_space = JCS_GRAYSCALE;
    }
    if (way == Way::eighth_gray) cinfo.scale_denom = 8;
    jpeg_start_decompress(&cinfo);
    const JDIMENSION row = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
    JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, row,
                                                 static_cast<JDIMENSION>(cinfo.rec_outbuf_height));
    while (cinfo.output_scanline < cinfo.output_height) {
      jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(cinfo.rec_outbuf_height));
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

template <class F>
double mb_per_s(const Bytes& jpeg, F&& run) {
  // Processor time: the machine may be shared.
  int n = 0;
  const std::clock_t start = std::clock();
  double seconds = 0;
  do {
    run();
    ++n;
    seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  } while (seconds < 1.0);
  return static_cast<double>(jpeg.size()) * n / seconds / 1e6;
}

int speed() {
  for (const Kind& kind : kinds()) {
    const Bytes jpeg = krelgen::make_jpeg(kind.fixture);
    const double proof = mb_per_s(jpeg, [&] { (void)check_jpeg_prefix(reader_of(jpeg), jpeg.size()); });
    const double entropy = mb_per_s(jpeg, [&] { (void)entropy_prefix(jpeg, jpeg.size()); });
    // What trying a candidate chunk adds: a copy of the state taken midway.
    const JpegEntropyCheck midway = entropy_prefix(jpeg, jpeg.size() / CHUNK_SIZE / 2 * CHUNK_SIZE);
    int copies = 0;
    const std::clock_t copy_start = std::clock();
    double copy_seconds = 0;
    do {
      for (int i = 0; i < 100; ++i) {
        JpegEntropyCheck copy = midway;
        copies += copy.offset() > 0;
      }
      copy_seconds = static_cast<double>(std::clock() - copy_start) / CLOCKS_PER_SEC;
    } while (copy_seconds < 0.2);
    std::printf("%-14s entropy check %6.1f MB/s; a copy of its state (%zu + %zu bytes) %.1f us\n", kind.name, entropy,
                sizeof(JpegEntropyCheck), midway.heap_bytes(), copy_seconds / copies * 1e6);
    const double full = mb_per_s(jpeg, [&] { decode_other(jpeg, Way::full_rgb); });
    const double gray = mb_per_s(jpeg, [&] { decode_other(jpeg, Way::full_gray_ifast); });
    const double eighth = mb_per_s(jpeg, [&] { decode_other(jpeg, Way::eighth_gray); });
    const double coef = mb_per_s(jpeg, [&] { decode_other(jpeg, Way::coefficients); });
    std::printf("%-14s %5.2f MB: proof %6.1f MB/s | full RGB %6.1f, full gray ifast %6.1f, 1/8 gray %6.1f, coefficients %6.1f\n",
                kind.name, jpeg.size() / 1e6, proof, full, gray, eighth, coef);
  }
  return 0;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int memory(unsigned width, unsigned height, bool progressive, bool full_chroma) {
  const Bytes jpeg = krelgen::make_jpeg(
      {.width = width, .height = height, .progressive = progressive, .full_chroma = full_chroma});
  const long before = status_kib("VmRSS:");
  // The peak so far is the encoder's; the check must reach above it to show.
  const JpegCheck c = check_jpeg_prefix(reader_of(jpeg), jpeg.size());
  const long peak = status_kib("VmHWM:");
  std::printf("%ux%u %s %s: %.1f MB file, %s; RSS before %ld KiB, peak %ld KiB (+%ld KiB)\n", width, height,
              progressive ? "progressive" : "baseline", full_chroma ? "4:4:4" : "4:2:0", jpeg.size() / 1e6,
              c.verdict == JpegCheck::Verdict::clean ? "clean" : c.message.c_str(), before, peak, peak - before);
  return 0;
}

// The entropy check of `bytes` fed in pieces of `piece` bytes, to the end.
JpegEntropyCheck entropy_check(const Bytes& bytes, std::size_t piece) {
  JpegEntropyCheck check;
  for (std::size_t at = 0; at < bytes.size() && check.read(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
       at += piece) {
  }
  (void)check.finish();
  return check;
}

std::string verdict_of(const JpegEntropyCheck& c) {
  if (c.image_ended()) return "clean";
  std::string words = c.unsupported() ? "unsupported: " : "damaged: ";
  words += c.message();
  return words;
}

int files(const std::vector<std::filesystem::path>& paths) {
  double bytes_total = 0, ours_seconds = 0, theirs_seconds = 0;
  int checked = 0, disagree = 0;
  for (const auto& path : paths) {
    const Bytes jpeg = read_file(path);
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) continue;
    ++checked;
    // Processor time: the machine may be shared.
    std::clock_t start = std::clock();
    const JpegEntropyCheck whole = entropy_check(jpeg, jpeg.size());
    ours_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    const JpegEntropyCheck chunked = entropy_check(jpeg, CHUNK_SIZE);
    const JpegEntropyCheck small = entropy_check(jpeg, 4093);
    start = std::clock();
    const JpegCheck theirs = check_jpeg_prefix(reader_of(jpeg), jpeg.size());
    theirs_seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    bytes_total += static_cast<double>(jpeg.size());
    const std::string ours = verdict_of(whole);
    const bool same = verdict_of(chunked) == ours && verdict_of(small) == ours &&
                      chunked.checked_end() == whole.checked_end() && small.checked_end() == whole.checked_end();
    const bool libjpeg_clean = theirs.verdict == JpegCheck::Verdict::clean && theirs.image_ended;
    if (!same || whole.image_ended() != libjpeg_clean) ++disagree;
    std::printf("%s %s %8zu B %s | chunks %s | libjpeg %s %s\n", whole.image_ended() == libjpeg_clean && same ? "  " : "!!",
                whole.progressive() ? "P" : "S", jpeg.size(), ours.c_str(), same ? "same" : verdict_of(chunked).c_str(),
                libjpeg_clean ? "clean" : theirs.message.c_str(), path.filename().string().c_str());
  }
  std::printf("%d files, %.1f MB: disagreements %d; entropy check %.1f MB/s, libjpeg %.1f MB/s (processor time)\n", checked,
              bytes_total / 1e6, disagree, bytes_total / 1e6 / ours_seconds, bytes_total / 1e6 / theirs_seconds);
  return disagree == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int trials = argc > 2 ? std::atoi(argv[2]) : 100;
  if (mode == "detect") return detect(trials);
  if (mode == "latency") return latency(trials);
  if (mode == "speed") return speed();
  if (mode == "files") return files(files_under(std::vector<std::string>(argv + 2, argv + argc)));
  if (mode == "mutate" && argc > 3)
    return mutate(files_under(std::vector<std::string>(argv + 3, argv + argc)), std::atoi(argv[2]));
  if (mode == "detect-files" && argc > 3)
    return detect_files(files_under(std::vector<std::string>(argv + 3, argv + argc)), std::atoi(argv[2]));
  if (mode == "memory" && argc > 2) {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[2], "%ux%u", &w, &h) != 2) return 2;
    const std::string extra = argc > 3 ? argv[3] : "";
    return memory(w, h, extra.find("progressive") != std::string::npos, extra.find("444") != std::string::npos);
  }
  std::cerr << "usage: jpeg_proof_bench detect|latency [trials] | speed | memory WxH [progressive,444] | files PATH... | "
               "detect-files TRIALS PATH... | mutate TRIALS PATH...\n";
  return 2;
}
