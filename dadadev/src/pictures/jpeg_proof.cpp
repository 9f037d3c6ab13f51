#include "jpeg_proof.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE
#include <exception>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace dadadev::detail {
namespace {

// The decoder asks for input in blocks of this size.
constexpr std::size_t kInputBlock = std::size_t{64} << 10;

// A progressive image keeps every coefficient of the image in memory (two
// bytes each: 72 MiB for 24 megapixels in 4:2:0). A header claiming more than
// this is refused rather than allowed to exhaust the machine.
constexpr long kMaxDecoderMemory = 1L << 30;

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
// ends the check. Trace messages (level 0 and up) are ignored.
void on_message(j_common_ptr cinfo, int level) {
  if (level < 0) stop_damaged(decoder_of(cinfo), cinfo);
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

// Sets the decoder up for speed: the entropy-coded data of every scan is
// decoded in full (that is the check), but each block yields one pixel (the
// 1/8 scale reduces the inverse DCT to the DC term) and only luminance is
// produced, so the output costs next to nothing.
void choose_output(jpeg_decompress_struct& cinfo) {
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  cinfo.quantize_colors = FALSE;
  if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
}

// The part that may be left by longjmp: no object with a destructor is
// created here.
void run(Decoder& d) {
  if (setjmp(d.jump) != 0) return;
  jpeg_create_decompress(&d.cinfo);
  d.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d.cinfo.src = &d.source;
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) {
    d.message = "at byte " + std::to_string(d.consumed()) + ": the file ends without an image";
    d.stop = Stop::damaged;
    return;
  }
  choose_output(d.cinfo);
  jpeg_start_decompress(&d.cinfo);
  const JDIMENSION row_size = d.cinfo.output_width * static_cast<JDIMENSION>(d.cinfo.output_components);
  JSAMPARRAY rows = (*d.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d.cinfo), JPOOL_IMAGE, row_size,
                                                 static_cast<JDIMENSION>(d.cinfo.rec_outbuf_height));
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    jpeg_read_scanlines(&d.cinfo, rows, static_cast<JDIMENSION>(d.cinfo.rec_outbuf_height));
  }
  jpeg_finish_decompress(&d.cinfo);
  d.image_ended = true;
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
