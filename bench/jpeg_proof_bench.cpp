// Measures the JPEG proof on photo-like fixtures: how often a cycle with
// wrong key bytes is caught, how far past a wrong byte the decoder notices,
// how fast it decodes, and what other ways of driving libjpeg would cost.
//   jpeg_proof_bench detect [trials]   wrong cycles over chunk 1
//   jpeg_proof_bench reach [trials]    one wrong key byte, the prefix ending soon into the chunk
//   jpeg_proof_bench range [trials]    libjpeg's warnings alone against them and the coefficient bound
//   jpeg_proof_bench speed             MB/s of compressed data, per way of decoding
//   jpeg_proof_bench memory WxH [progressive]  one check; peak memory from /proc
//   jpeg_proof_bench files FILE...     real files, whole and cut in half: all must be clean

#include <algorithm>
#include <csetjmp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "dadadev/keystream.hpp"
#include "jpeg_fixture.hpp"
#include "jpeg_proof.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KEYSTREAM_PERIOD;
using dadadev::detail::check_jpeg_prefix;
using dadadev::detail::JpegCheck;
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

int detect(int trials) {
  std::uint64_t state = 42;
  for (const Kind& kind : kinds()) {
    for (const std::size_t wrong_bytes : {std::size_t{1}, std::size_t{5}}) {
      int damaged = 0;
      int runs = 0;
      std::vector<long long> first_seen;  // the decoder's position is approximate: may be a little before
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
          // One delta per wrong key byte, the same in every block of the chunk.
          std::vector<std::uint8_t> deltas;
          for (std::size_t i = 0; i < positions.size(); ++i) {
            std::uint8_t delta = 0;
            while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
            deltas.push_back(delta);
          }
          for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) {
            for (std::size_t i = 0; i < positions.size(); ++i) bad[block + positions[i]] ^= deltas[i];
          }
          const JpegCheck c = check_jpeg_prefix(reader_of(bad), 2 * CHUNK_SIZE);
          ++runs;
          if (c.verdict == JpegCheck::Verdict::damaged) {
            ++damaged;
            first_seen.push_back(static_cast<long long>(c.bytes_read) - static_cast<long long>(CHUNK_SIZE));
          } else {
            std::cout << "  MISSED " << kind.name << " seed " << seed << " key byte " << positions.front() << "\n";
          }
        }
      }
      std::sort(first_seen.begin(), first_seen.end());
      auto pct = [&](double p) {
        return first_seen.empty() ? 0LL : first_seen[static_cast<std::size_t>(p * (first_seen.size() - 1))];
      };
      std::printf("%-14s %zu wrong: damaged %d/%d; seen at chunk byte median %lld, p90 %lld, max %lld\n", kind.name,
                  wrong_bytes, damaged, runs, pct(0.5), pct(0.9), pct(1.0));
    }
  }
  return 0;
}

// How much of a chunk a picture must hold for the proof to catch one wrong
// key byte: the prefix ends `reach` bytes into chunk 1.
int reach(int trials) {
  std::uint64_t state = 7;
  for (const Kind& kind : kinds()) {
    const Bytes jpeg = krelgen::make_jpeg(kind.fixture);
    std::printf("%-14s", kind.name);
    for (const std::size_t into : {512, 1024, 2048, 4096, 8192, 16384, 65536, 262144}) {
      int caught = 0;
      for (int t = 0; t < trials; ++t) {
        Bytes bad = jpeg;
        const std::size_t k = next(state) % KEYSTREAM_PERIOD;
        std::uint8_t delta = 0;
        while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
        for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) bad[block + k] ^= delta;
        caught += check_jpeg_prefix(reader_of(bad), CHUNK_SIZE + into).verdict == JpegCheck::Verdict::damaged;
      }
      std::printf(" %zu B:%3d%%", into, caught * 100 / trials);
    }
    std::printf("\n");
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
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    run();
    ++n;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 1.0);
  return static_cast<double>(jpeg.size()) * n / seconds / 1e6;
}

int speed() {
  for (const Kind& kind : kinds()) {
    const Bytes jpeg = krelgen::make_jpeg(kind.fixture);
    const double proof = mb_per_s(jpeg, [&] { (void)check_jpeg_prefix(reader_of(jpeg), jpeg.size()); });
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


// An experiment: libjpeg's warnings alone against the same plus a bound on
// the dequantised coefficients (|coefficient x step| above `bound` cannot
// come from 8-bit samples), for a prefix reaching `reach` bytes into a chunk
// decrypted through a wrong cycle.
struct Probe {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  std::jmp_buf jump{};
  const Bytes* bytes = nullptr;
  std::size_t end = 0;
  bool fed = false;
  bool warned = false;
  std::vector<jvirt_barray_ptr> arrays;
  jvirt_barray_ptr (*request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION) = nullptr;
};

Probe* probe_of(j_common_ptr c) { return static_cast<Probe*>(c->client_data); }

jvirt_barray_ptr probe_request(j_common_ptr c, int pool, boolean, JDIMENSION per_row, JDIMENSION rows,
                               JDIMENSION access) {
  Probe* p = probe_of(c);
  jvirt_barray_ptr array = p->request(c, pool, TRUE, per_row, rows, access);
  p->arrays.push_back(array);
  return array;
}

void probe_error(j_common_ptr c) {
  probe_of(c)->warned = true;
  std::longjmp(probe_of(c)->jump, 1);
}
void probe_message(j_common_ptr c, int level) {
  if (level < 0) probe_error(c);
}
void probe_init(j_decompress_ptr) {}
void probe_term(j_decompress_ptr) {}
boolean probe_fill(j_decompress_ptr c) {
  Probe* p = probe_of(reinterpret_cast<j_common_ptr>(c));
  if (p->fed) std::longjmp(p->jump, 2);
  p->fed = true;
  p->source.next_input_byte = p->bytes->data();
  p->source.bytes_in_buffer = p->end;
  return TRUE;
}
void probe_skip(j_decompress_ptr c, long n) {
  Probe* p = probe_of(reinterpret_cast<j_common_ptr>(c));
  if (static_cast<std::size_t>(n) > p->source.bytes_in_buffer) std::longjmp(p->jump, 2);
  p->source.next_input_byte += n;
  p->source.bytes_in_buffer -= static_cast<std::size_t>(n);
}

void probe_run(Probe& p) {
  if (setjmp(p.jump) != 0) return;
  jpeg_read_header(&p.cinfo, TRUE);
  (void)jpeg_read_coefficients(&p.cinfo);
}

// Largest |coefficient x step| / step-free bound excess: returns true when
// some coefficient exceeds `bound`.
bool beyond(Probe& p, int bound) {
  if (p.arrays.size() != static_cast<std::size_t>(p.cinfo.num_components)) return false;
  for (int ci = 0; ci < p.cinfo.num_components; ++ci) {
    const jpeg_component_info& comp = p.cinfo.comp_info[ci];
    const JQUANT_TBL* q = p.cinfo.quant_tbl_ptrs[comp.quant_tbl_no];
    if (q == nullptr) return false;
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
      JBLOCKARRAY blocks = (*p.cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&p.cinfo),
                                                             p.arrays[static_cast<std::size_t>(ci)], row, 1, FALSE);
      for (JDIMENSION b = 0; b < comp.width_in_blocks; ++b) {
        for (int k = 0; k < DCTSIZE2; ++k) {
          if (std::abs(static_cast<int>(blocks[0][b][k]) * static_cast<int>(q->quantval[k])) > bound) return true;
        }
      }
    }
  }
  return false;
}

int range_experiment(int trials) {
  std::uint64_t state = 99;
  for (const Kind& kind : kinds()) {
    for (const std::size_t reach : {std::size_t{4096}, std::size_t{32768}, std::size_t{131072}}) {
      int libjpeg = 0, strict = 0, loose = 0, clean_flagged = 0;
      const Bytes jpeg = krelgen::make_jpeg(kind.fixture);
      for (int t = 0; t < trials; ++t) {
        Bytes bad = jpeg;
        const std::size_t k = next(state) % KEYSTREAM_PERIOD;
        std::uint8_t delta = 0;
        while (delta == 0) delta = static_cast<std::uint8_t>(next(state));
        for (std::uint64_t block = CHUNK_SIZE; block < 2 * CHUNK_SIZE; block += KEYSTREAM_PERIOD) bad[block + k] ^= delta;
        for (const bool wrong : {true, false}) {
          Probe p;
          p.bytes = wrong ? &bad : &jpeg;
          p.end = CHUNK_SIZE + reach;
          p.cinfo.err = jpeg_std_error(&p.errors);
          p.errors.error_exit = probe_error;
          p.errors.emit_message = probe_message;
          jpeg_create_decompress(&p.cinfo);
          p.cinfo.client_data = &p;
          p.request = p.cinfo.mem->request_virt_barray;
          p.cinfo.mem->request_virt_barray = probe_request;
          p.source = {nullptr, 0, probe_init, probe_fill, probe_skip, jpeg_resync_to_restart, probe_term};
          p.cinfo.src = &p.source;
          probe_run(p);
          const bool s = !p.warned && beyond(p, 1100);
          const bool l = !p.warned && beyond(p, 2048);
          if (wrong) {
            libjpeg += p.warned;
            strict += p.warned || s;
            loose += p.warned || l;
          } else {
            clean_flagged += p.warned || s;
          }
          jpeg_destroy_decompress(&p.cinfo);
        }
      }
      std::printf("%-14s %6zu B into the chunk: caught by libjpeg %3d/%d, with |c*q|>1100 %3d, >2048 %3d; right cycle flagged %d\n",
                  kind.name, reach, libjpeg, trials, strict, loose, clean_flagged);
    }
  }
  return 0;
}

// Real files must come out clean, whole and cut: the bound on coefficients
// must hold for encoders other than libjpeg's.
int files(int argc, char** argv) {
  int damaged = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Bytes bytes(text.begin(), text.end());
    const JpegCheck whole = check_jpeg_prefix(reader_of(bytes), bytes.size());
    const JpegCheck half = check_jpeg_prefix(reader_of(bytes), bytes.size() / 2);
    const bool bad = whole.verdict == JpegCheck::Verdict::damaged || half.verdict == JpegCheck::Verdict::damaged;
    damaged += bad;
    std::printf("%s %s%s%s\n", bad ? "DAMAGED" : "clean  ", argv[i], bad ? ": " : "",
                bad ? (whole.message.empty() ? half.message : whole.message).c_str() : "");
  }
  return damaged == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int trials = argc > 2 ? std::atoi(argv[2]) : 100;
  if (mode == "detect") return detect(trials);
  if (mode == "reach") return reach(trials);
  if (mode == "speed") return speed();
  if (mode == "range") return range_experiment(trials);
  if (mode == "files") return files(argc, argv);
  if (mode == "memory" && argc > 2) {
    unsigned w = 0, h = 0;
    if (std::sscanf(argv[2], "%ux%u", &w, &h) != 2) return 2;
    const std::string extra = argc > 3 ? argv[3] : "";
    return memory(w, h, extra.find("progressive") != std::string::npos, extra.find("444") != std::string::npos);
  }
  std::cerr << "usage: jpeg_proof_bench detect|reach|range [trials] | speed | memory WxH [progressive,444] | files FILE...\n";
  return 2;
}
