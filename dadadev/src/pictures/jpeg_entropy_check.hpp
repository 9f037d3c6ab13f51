#pragma once
// A strict check of a JPEG file's cleartext that decodes only what a wrong
// byte disturbs: markers, tables, frame and scan headers, and every
// Huffman-coded symbol of every scan (sizes and runs of the coefficients,
// not their values: no inverse DCT, no pixels). It takes the file in order,
// in pieces of any size, and keeps between them a state small enough to
// copy, so a copy can try a candidate's chunk while the original stays at
// the last proved byte. Whatever a decoder would warn about is damage, and
// more: runs past a block's end, magnitudes no 8-bit encoder writes, restart
// padding that is not 1-bits, end-of-band runs longer than the blocks left.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dadadev::detail {

struct JpegBits;  // the bit reader of a scan's data

class JpegEntropyCheck {
 public:
  /// How the decoding of a unit of picture data ends (for the decoder's parts).
  enum class Step : std::uint8_t { ok, more, bad };
  enum class Status : std::uint8_t {
    reading,      ///< clean so far, the image goes on
    ended,        ///< clean to the end-of-image marker; what follows is not checked
    damaged,      ///< some byte read is wrong (see message())
    unsupported,  ///< lossless, arithmetic-coded, hierarchical or 12-bit, or too large:
                  ///< neither clean nor damaged, leave the file out
  };

  /// Reads the next bytes of the file's cleartext, in order from its first
  /// byte. Bytes that end in the middle of a unit of picture data wait for the
  /// next piece. False once damaged or unsupported.
  bool read(std::span<const std::uint8_t> plain);
  /// The file ends after the bytes read: damage unless the image has ended.
  bool finish();

  [[nodiscard]] Status status() const noexcept { return status_; }
  [[nodiscard]] bool damaged() const noexcept { return status_ == Status::damaged; }
  [[nodiscard]] bool unsupported() const noexcept { return status_ == Status::unsupported; }
  [[nodiscard]] bool image_ended() const noexcept { return status_ == Status::ended; }
  /// What was wrong or not supported, and where (file offset).
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// Bytes read so far.
  [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
  /// Every byte before this offset is checked and clean (while not damaged):
  /// those read after it belong to a segment or a unit of picture data not
  /// yet complete (or to the bits of one that are not used yet: this is a few
  /// bytes short of the exact end). Once the image has ended, the offset of
  /// the byte after its end.
  [[nodiscard]] std::uint64_t checked_end() const noexcept;
  /// When damaged: where the damage was seen, the byte where the code found
  /// wrong begins in picture data (a wrong byte lies before it, or in the
  /// code: at most two bytes after).
  [[nodiscard]] std::uint64_t damage_seen_at() const noexcept { return damage_seen_at_; }
  [[nodiscard]] bool progressive() const noexcept { return progressive_; }
  /// Bytes of the state beyond the object itself (a progressive image keeps
  /// one bit per coefficient of its scans of the AC bands: 8 bytes a block).
  [[nodiscard]] std::size_t heap_bytes() const noexcept;

  /// The most blocks whose coefficients a progressive image may ask to be
  /// followed, at 8 bytes each: 64 MiB, a 350-megapixel image in 4:2:0.
  /// Above, the image is unsupported.
  static constexpr std::uint64_t kMaxTrackedBlocks = std::uint64_t{8} << 20;

 private:
  enum class State : std::uint8_t {
    soi_ff,
    soi_d8,
    marker_ff,    // the 0xFF of the next marker
    marker_code,  // the code after it (more 0xFF are fill)
    length_high,
    length_low,
    segment,      // a segment's body
    entropy,      // a scan's data
    done,         // ended, damaged or unsupported
  };
  static constexpr int kFastBits = 9;
  static constexpr std::size_t kMaxComponents = 10;
  static constexpr std::size_t kMaxBlocksInMcu = 10;

  struct HuffmanTable {
    static constexpr int kBits = kFastBits;
    // Indexed by the next kFastBits bits: (code length << 8) | value, 0 for
    // longer codes and bits that start no code.
    std::array<std::uint16_t, std::size_t{1} << kFastBits> fast{};
    std::array<std::int32_t, 18> max_code{};      // largest code of each length, -1 for none
    std::array<std::int32_t, 17> value_offset{};  // value index minus code, per length
    std::array<std::uint8_t, 256> values{};
    std::uint8_t largest = 0;  // of the values
    bool defined = false;
  };
  struct AcTable : HuffmanTable {
    // Indexed by the next kAcBits bits, a code and its magnitude bits
    // together when they fit: length | size << 6 | (run + 1) << 10 (size 0:
    // the end of the block); 0 otherwise. The length alone in the low bits
    // lets a shift take the entry as it is.
    static constexpr int kAcBits = 12;
    static constexpr std::uint16_t kSizeMask = 15 << 6;
    std::array<std::uint16_t, std::size_t{1} << kAcBits> ac_fast{};
  };
  struct Component {
    std::uint8_t id = 0;
    std::uint8_t h = 1;
    std::uint8_t v = 1;
    std::uint8_t quant = 0;
    std::uint32_t blocks_wide = 0;  // blocks of the component's own area
    std::uint32_t blocks_high = 0;
    bool coded = false;  // sequential: a scan has held it
    std::array<std::int8_t, 64> coef_bits{};  // progressive: approximation so far, -1 before any scan
    // Per coefficient (zigzag order), the largest magnitude an 8-bit picture
    // can have once dequantized, and the largest category all of whose
    // magnitudes stay within it (above it, the magnitude itself is looked
    // at); and the DC bound.
    std::array<std::uint16_t, 64> max_magnitude{};
    std::array<std::uint8_t, 64> max_size{};
    std::int32_t dc_limit = 2047;
    std::vector<std::uint64_t> nonzero;       // progressive: per block, its coefficients not zero
  };
  enum class ScanKind : std::uint8_t { sequential, dc_first, dc_refine, ac_first, ac_refine };
  struct Scan {
    ScanKind kind = ScanKind::sequential;
    std::uint8_t count = 0;
    std::array<std::uint8_t, 4> component{};  // frame component of each scan component
    std::array<std::uint8_t, 4> dc_table{};
    std::array<std::uint8_t, 4> ac_table{};
    std::uint8_t ss = 0, se = 63, ah = 0, al = 0;
    std::uint8_t blocks_in_mcu = 0;
    std::array<std::uint8_t, kMaxBlocksInMcu> block_component{};  // scan component of each block of an MCU
    std::uint64_t mcus = 0;
  };
  // Where the decoding of a scan is, between units of data.
  struct Position {
    std::uint64_t mcu = 0;          // next MCU of the scan
    std::uint32_t restart_left = 0; // MCUs before the next restart marker
    std::uint8_t next_restart = 0;  // its number
    std::uint32_t eobrun = 0;       // blocks left in an end-of-band run
    std::array<std::int32_t, 4> dc{};
    std::uint64_t bits = 0;         // read but not used, first bit highest
    int bit_count = 0;
  };

  std::size_t process(std::span<const std::uint8_t> data);
  std::size_t decode_scan(std::span<const std::uint8_t> data, std::size_t start);
  Step decode_mcus(JpegBits& reader, Position& at, std::uint64_t most);
  struct BlockTables {
    std::array<const HuffmanTable*, kMaxBlocksInMcu> dc{};
    std::array<const AcTable*, kMaxBlocksInMcu> ac{};
    std::array<std::uint8_t, kMaxBlocksInMcu> component{};
    std::size_t count = 0;
  };
  Step sequential_mcu(JpegBits& reader, Position& at, const BlockTables& tables);
  Step dc_first_mcu(JpegBits& reader, Position& at);
  Step ac_first_mcu(JpegBits& reader, Position& at);
  Step ac_refine_mcu(JpegBits& reader, Position& at);
  Step end_of_band_run(JpegBits& reader, const Position& at, unsigned r, std::uint32_t& run);
  void marker(std::uint8_t code, std::uint64_t at);
  void segment_begins(std::uint64_t at);
  void segment_ends(std::uint64_t at);
  void huffman_tables(std::uint64_t at);
  void quantization_tables(std::uint64_t at);
  void application_data(std::uint64_t at);
  void frame_header(std::uint64_t at);
  void bound_coefficients(Component& component) const;
  [[nodiscard]] static bool too_large(const Component& component, int k, std::uint32_t bits, int size, int shift) noexcept;
  void scan_header(std::uint64_t at);
  bool progression(std::uint64_t at);
  void fail(std::uint64_t at, const std::string& what);
  void refuse(std::uint64_t at, const std::string& what);
  void image_end(std::uint64_t at);

  Status status_ = Status::reading;
  State state_ = State::soi_ff;
  std::string message_;
  std::uint64_t offset_ = 0;    // bytes read
  std::uint64_t consumed_ = 0;  // bytes checked: carry_ holds those after
  std::uint64_t damage_seen_at_ = 0;
  std::uint64_t marker_offset_ = 0;  // the 0xFF of the marker being read
  std::vector<std::uint8_t> carry_;  // read but not checked: a unit of data not yet complete
  const char* problem_ = nullptr;    // why the decoding of a scan stopped on damage

  std::uint8_t marker_ = 0;
  std::uint8_t length_high_ = 0;
  std::uint16_t remaining_ = 0;
  std::vector<std::uint8_t> segment_;
  bool keep_segment_ = false;

  std::array<HuffmanTable, 4> dc_tables_{};
  std::array<AcTable, 4> ac_tables_{};
  std::array<bool, 4> quant_defined_{};
  std::array<std::array<std::uint16_t, 64>, 4> quant_{};  // in zigzag order, as stored
  std::uint16_t restart_interval_ = 0;
  bool frame_seen_ = false;
  bool scan_seen_ = false;
  bool progressive_ = false;
  bool jfif_seen_ = false;
  std::int16_t adobe_transform_ = -1;  // -1: no Adobe header
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::uint8_t max_h_ = 1;
  std::uint8_t max_v_ = 1;
  std::uint8_t component_count_ = 0;
  std::array<Component, kMaxComponents> components_{};
  std::uint64_t tracked_blocks_ = 0;
  Scan scan_;
  Position position_;
};

}  // namespace dadadev::detail
