#include "jpeg_proof.hpp"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace dadadev::detail {
namespace {

// The decoder asks for input in blocks of this size.
constexpr std::size_t kInputBlock = std::size_t{64} << 10;

// Every coefficient of the image is kept in memory (two bytes each: 72 MiB
// for 24 megapixels in 4:2:0, 144 MiB in 4:4:4). A header claiming more than
// this is refused rather than allowed to exhaust the machine.
constexpr long kMaxDecoderMemory = 1L << 30;

// Each scan of a progressive image passes over the blocks of its
// components: a file of thousands of tiny scans over a large frame would take
// minutes. Encoders write about ten.
constexpr int kMaxScans = 500;

enum class Stop : std::uint8_t {
  none,
  prefix_end,  // the known cleartext ran out: clean so far
  damaged,     // an error or a warning
  read_failed  // the reader threw: rethrown once the decoder is gone
};

// Everything the callbacks touch lives here, outside the frame that calls
// setjmp, so that a longjmp back into it finds it intact.
struct Decoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  std::jmp_buf jump{};

  const PlainReader* read = nullptr;
  std::uint64_t prefix_end = 0;
  std::uint64_t position = 0;  // file offset of the byte after those given to the decoder
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kInputBlock);

  // The coefficient arrays libjpeg asks for (one per component), seen through
  // its memory manager, so that they can be read even when decoding stops
  // early.
  jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
  int array_count = 0;
  bool arrays_ready = false;
  jvirt_barray_ptr (*request_arrays)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION, JDIMENSION) = nullptr;
  void (*realize_arrays)(j_common_ptr) = nullptr;

  int scans = 0;
  Stop stop = Stop::none;
  std::string message;
  std::exception_ptr read_failure;
  bool image_ended = false;

  [[nodiscard]] std::uint64_t consumed() const noexcept { return position - source.bytes_in_buffer; }
};

Decoder& decoder_of(j_common_ptr cinfo) noexcept { return *static_cast<Decoder*>(cinfo->client_data); }

void stop_damaged(Decoder& d, j_common_ptr cinfo) {
  {
    char text[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, text);
    d.message = "at byte " + std::to_string(d.consumed()) + ": " + text;
  }
  d.stop = Stop::damaged;
  std::longjmp(d.jump, 1);
}

void on_error(j_common_ptr cinfo) { stop_damaged(decoder_of(cinfo), cinfo); }

// A decoder that carries on past bad data proves nothing: the first warning
// ends the check. Of the trace messages, only the start of a scan counts.
void on_message(j_common_ptr cinfo, int level) {
  Decoder& d = decoder_of(cinfo);
  if (level < 0) stop_damaged(d, cinfo);
  if (cinfo->err->msg_code == JTRC_SOS && ++d.scans > kMaxScans) {
    d.message = "at byte " + std::to_string(d.consumed()) + ": more than " + std::to_string(kMaxScans) + " scans";
    d.stop = Stop::damaged;
    std::longjmp(d.jump, 1);
  }
}

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

boolean on_fill_input(j_decompress_ptr cinfo) {
  Decoder& d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  std::size_t got = 0;
  if (d.position < d.prefix_end) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(d.buffer.size(), d.prefix_end - d.position));
    try {
      got = (*d.read)(d.position, std::span<std::uint8_t>(d.buffer.data(), wanted));
    } catch (...) {
      d.read_failure = std::current_exception();
    }
    got = std::min(got, wanted);
  }
  // Everything given so far was taken: libjpeg keeps its own copy of the
  // source's counters and writes them back only when it returns normally.
  d.source.next_input_byte = d.buffer.data();
  d.source.bytes_in_buffer = 0;
  if (d.read_failure) {
    d.stop = Stop::read_failed;
    std::longjmp(d.jump, 1);
  }
  if (got == 0 && d.position < d.prefix_end) {
    // The file itself ends inside the image: cut short, or a wrong byte
    // turned its end into something else.
    d.message = "at byte " + std::to_string(d.position) + ": the file ends inside the image";
    d.stop = Stop::damaged;
    std::longjmp(d.jump, 1);
  }
  if (got == 0) {
    // Everything known was given: the rest of the file is not known yet.
    d.stop = Stop::prefix_end;
    std::longjmp(d.jump, 1);
  }
  d.position += got;
  d.source.bytes_in_buffer = got;
  return TRUE;
}

void on_skip_input(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  Decoder& d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
  auto skip = static_cast<std::uint64_t>(count);
  if (skip <= d.source.bytes_in_buffer) {
    d.source.next_input_byte += skip;
    d.source.bytes_in_buffer -= skip;
    return;
  }
  skip -= d.source.bytes_in_buffer;
  d.source.bytes_in_buffer = 0;
  // Past the known prefix, the next fill stops the check.
  d.position = skip > d.prefix_end - std::min(d.position, d.prefix_end) ? d.prefix_end : d.position + skip;
}

// Pre-zeroed, so that the blocks a stopped decoder never reached read as
// zero, and remembered for the bound on coefficients.
jvirt_barray_ptr on_request_arrays(j_common_ptr cinfo, int pool, boolean, JDIMENSION blocks_per_row, JDIMENSION rows,
                                   JDIMENSION rows_at_once) {
  Decoder& d = decoder_of(cinfo);
  jvirt_barray_ptr array = (*d.request_arrays)(cinfo, pool, TRUE, blocks_per_row, rows, rows_at_once);
  if (d.array_count < MAX_COMPONENTS) d.arrays[d.array_count] = array;
  ++d.array_count;
  return array;
}

void on_realize_arrays(j_common_ptr cinfo) {
  Decoder& d = decoder_of(cinfo);
  (*d.realize_arrays)(cinfo);
  d.arrays_ready = true;
}

// libjpeg warns only where bad data breaks the syntax (a code no table
// holds, a marker out of place), which random bits rarely do; most of a wrong
// byte's damage decodes to blocks no 8-bit picture has. The forward DCT of
// 8-bit samples stays within 1024 in magnitude (the DC term of a flat block)
// and quantising adds half a step; a progressive image stopped before its
// DC refinement may be up to 2^Al - 1 steps off, allowed up to Al = 3. The
// rest is slack for encoders whose DCT is not exact.
constexpr long kCoefficientSlack = 64;

[[nodiscard]] long coefficient_limit(int k, long step) noexcept {
  return 1024 + kCoefficientSlack + (k == 0 ? 8 * step : step);
}

// Returns false, with the message set, at the first coefficient out of bounds.
bool coefficients_in_bounds(Decoder& d) {
  if (!d.arrays_ready || d.array_count != d.cinfo.num_components) return true;
  for (int ci = 0; ci < d.cinfo.num_components; ++ci) {
    const jpeg_component_info& component = d.cinfo.comp_info[ci];
    const JQUANT_TBL* steps = d.cinfo.quant_tbl_ptrs[component.quant_tbl_no];
    if (steps == nullptr) continue;  // no block of it was decoded
    // |c| * step > limit exactly when |c| > limit / step, rounded down.
    std::array<int, DCTSIZE2> largest{};
    for (int k = 0; k < DCTSIZE2; ++k) {
      const long step = std::max<long>(1, steps->quantval[k]);
      largest[static_cast<std::size_t>(k)] = static_cast<int>(coefficient_limit(k, step) / step);
    }
    for (JDIMENSION row = 0; row < component.height_in_blocks; ++row) {
      JBLOCKARRAY blocks = (*d.cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d.cinfo),
                                                             d.arrays[ci], row, 1, FALSE);
      for (JDIMENSION b = 0; b < component.width_in_blocks; ++b) {
        const JCOEF* block = blocks[0][b];
        bool beyond = false;
        for (std::size_t k = 0; k < DCTSIZE2; ++k) {
          const int value = block[k];
          beyond |= value > largest[k] || -value > largest[k];
        }
        if (beyond) {
          d.message = "before byte " + std::to_string(d.consumed()) + ": block " + std::to_string(b) + " of row " + std::to_string(row) + " of component " +
                      std::to_string(ci) + " holds a coefficient no 8-bit picture has";
          return false;
        }
      }
    }
  }
  return true;
}

// The part that may be left by longjmp: no object with a destructor is
// created here. Every scan's entropy-coded data is decoded into coefficients;
// no inverse DCT, upsampling or colour conversion is done.
void run(Decoder& d) {
  if (setjmp(d.jump) != 0) return;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d.request_arrays = d.cinfo.mem->request_virt_barray;
  d.cinfo.mem->request_virt_barray = on_request_arrays;
  d.realize_arrays = d.cinfo.mem->realize_virt_arrays;
  d.cinfo.mem->realize_virt_arrays = on_realize_arrays;
  d.cinfo.src = &d.source;
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) {
    d.message = "at byte " + std::to_string(d.consumed()) + ": the file ends without an image";
    d.stop = Stop::damaged;
    return;
  }
  (void)jpeg_read_coefficients(&d.cinfo);
  // Before finishing: that frees the arrays.
  if (!coefficients_in_bounds(d)) {
    d.stop = Stop::damaged;
    return;
  }
  d.arrays_ready = false;
  jpeg_finish_decompress(&d.cinfo);
  d.image_ended = true;
}

// Bounds the coefficients decoded before the known cleartext ran out.
void bound_coefficients(Decoder& d) {
  if (setjmp(d.jump) != 0) return;  // the memory manager failed: the message is set
  if (!coefficients_in_bounds(d)) d.stop = Stop::damaged;
}

}  // namespace

JpegCheck check_jpeg_prefix(const PlainReader& read, std::uint64_t prefix_end) {
  auto d = std::make_unique<Decoder>();
  d->read = &read;
  d->prefix_end = prefix_end;
  d->cinfo.err = jpeg_std_error(&d->errors);
  d->errors.error_exit = on_error;
  d->errors.emit_message = on_message;
  d->cinfo.client_data = d.get();
  d->source.init_source = on_init_source;
  d->source.fill_input_buffer = on_fill_input;
  d->source.skip_input_data = on_skip_input;
  d->source.resync_to_restart = jpeg_resync_to_restart;
  d->source.term_source = on_term_source;

  run(*d);
  if (d->stop == Stop::prefix_end) bound_coefficients(*d);
  JpegCheck check;
  check.bytes_read = d->consumed();
  check.image_ended = d->image_ended;
  jpeg_destroy_decompress(&d->cinfo);
  if (d->stop == Stop::read_failed) std::rethrow_exception(d->read_failure);
  if (d->stop == Stop::damaged) {
    check.verdict = JpegCheck::Verdict::damaged;
    check.message = std::move(d->message);
  } else {
    check.verdict = JpegCheck::Verdict::clean;
  }
  return check;
}

}  // namespace dadadev::detail
