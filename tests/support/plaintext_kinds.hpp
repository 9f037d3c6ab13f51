#pragma once
// Plaintext shaped like the files an infected tree holds: programs and
// libraries, databases, pictures, office documents, compressed text, logs
// and media. Each maker is seeded and deterministic on every host, so a tree
// built from them can be rebuilt byte for byte to compare a recovery with.
//
// The shapes are what inference lives on or must not be fooled by: the zero
// runs that section alignment and free database space leave, a byte
// distribution that is skewed but not constant, valid checksums in the
// formats that carry them, and text or compressed data where there is no
// padding at all.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dadadev/bytes.hpp"

namespace plaintext {

using dadadev::Bytes;

enum class Executable : std::uint8_t { pe, elf };

/// How a program's sections and the padding between them are laid out.
struct ProgramShape {
  Executable format = Executable::pe;
  /// What the padding runs hold: zero as linkers leave it, 0xFF as in
  /// firmware and flash images.
  std::uint8_t fill = 0x00;
  std::size_t min_section = 2 * 1024;
  std::size_t max_section = 48 * 1024;
  std::size_t min_padding = 1024;
  std::size_t max_padding = 8 * 1024;
};

/// Machine code: many small values and a few frequent opcodes, short runs of
/// zero and int3 filler, never a run long enough to span a 512-byte window.
[[nodiscard]] Bytes code_bytes(std::uint64_t seed, std::size_t size);

/// A program or library of exactly `size` bytes: a PE header (MZ, PE
/// signature, optional header, section table) or an ELF header with its
/// program headers, then sections of code separated by padding runs.
[[nodiscard]] Bytes program(std::uint64_t seed, std::size_t size, const ProgramShape& shape = {});

/// An SQLite database (one that SQLite reads and finds intact) of `pages`
/// pages of 4096 bytes, 4 at least: the database header and schema, then one
/// table whose leaf pages hold records (integers, text, reals) packed at the
/// page's end, the cell pointers after the page header and zeros between,
/// under interior pages. Each leaf holds between `min_fill` and `max_fill`
/// of records (one record at least).
[[nodiscard]] Bytes sqlite_database(std::uint64_t seed, std::size_t pages, double min_fill = 0.15,
                                    double max_fill = 0.85);

/// How an SQLite database of blobs (a mail store's shape) is laid out.
struct SqliteShape {
  std::size_t page_size = 4096;  ///< a power of two from 512 to 65536
  double min_fill = 0.85;        ///< of each leaf page, by its records
  double max_fill = 1.0;
  /// Bytes of each row's blob (random: compressed mail); 0 for none. Blobs
  /// longer than a page go on in chains of overflow pages.
  std::size_t min_blob = 200;
  std::size_t max_blob = 3000;
};

/// An SQLite database of about `size` bytes (whole pages of `shape`): a table
/// of rows with a subject, a time and a blob; leaf pages, each followed by
/// the overflow pages of its rows, then the interior pages over them.
[[nodiscard]] Bytes sqlite_store(std::uint64_t seed, std::size_t size, const SqliteShape& shape = {});

/// A valid PNG: signature, IHDR, a tEXt chunk, IDAT chunks of 8 KiB holding
/// the zlib-compressed scanlines of a noisy picture, IEND; CRCs correct.
[[nodiscard]] Bytes png_image(std::uint64_t seed, std::uint32_t width, std::uint32_t height);

/// A valid word-processing document as a ZIP: content types, relations,
/// the document body (about `text_size` bytes of XML), styles and properties
/// deflated, a picture stored; CRC-32s, central directory and its end record.
[[nodiscard]] Bytes zip_document(std::uint64_t seed, std::size_t text_size);

/// One gzip member (with a file name) holding `text_size` bytes of log text.
[[nodiscard]] Bytes gzip_text(std::uint64_t seed, std::size_t text_size);

/// A service log of exactly `size` bytes: timestamped lines.
[[nodiscard]] Bytes log_text(std::uint64_t seed, std::size_t size);

/// A CSV export of measurements, exactly `size` bytes.
[[nodiscard]] Bytes csv_numbers(std::uint64_t seed, std::size_t size);

/// A JPEG's leading markers and then compressed-looking bytes, `size` in all.
[[nodiscard]] Bytes jpeg_like(std::uint64_t seed, std::size_t size);

/// A fixed-size virtual disk of `size` bytes (a multiple of 512 and at least
/// 64 KiB): a FAT boot sector and tables, file data spread over the volume,
/// free sectors holding `fill` (zero, or 0xF6 as FAT formatting leaves
/// them), and the 512-byte disk footer at the end.
[[nodiscard]] Bytes disk_image(std::uint64_t seed, std::size_t size, std::uint8_t fill = 0x00);

/// How an ESE database is laid out.
struct EseShape {
  std::size_t page_size = 8192;   ///< 2048 to 32768
  std::uint32_t revision = 0x14;  ///< the header's format revision
  /// Pages written with the newer checksum (the page flag set: an XOR and
  /// an error-correcting code, in four blocks for pages of 16 and 32 KiB),
  /// else with the older one (an XOR seeded with 0x89ABCDEF, then the page
  /// number).
  bool new_checksums = true;
  double min_fill = 0.1;  ///< of each page, by its records and their tags
  double max_fill = 0.5;
  std::size_t blank_pages = 0;  ///< pages at the end never written: all zero
  /// Of the free space between records and tags, the share of bytes left
  /// over from records deleted: not zero.
  double residue = 0.0;
  /// When `mark` is not zero: the byte at every `mark_at` (mod 512) of the
  /// free space between a page's records and its tags.
  std::uint8_t mark = 0;
  std::size_t mark_at = 0;
};

/// An ESE database of `size` bytes (whole pages): the header and its copy,
/// then pages opening with their checksum and page header, records from
/// the header on, tags at the page's end and zeros between; checksums right.
[[nodiscard]] Bytes ese_database(std::uint64_t seed, std::size_t size, const EseShape& shape = {});

/// How a compound file is laid out.
struct CompoundShape {
  std::size_t sector_size = 512;  ///< 512 (version 3) or 4096 (version 4)
  /// One DIFAT sector even when the header lists every FAT sector (it then
  /// lists none).
  bool difat_sector = false;
  std::uint8_t mark = 0;          ///< as EseShape's, in the streams' zero runs
  std::size_t mark_at = 0;
  /// The directory's second sector (0: it has one, sector 1), holding
  /// storages and a few entries unused.
  std::size_t second_directory = 0;
};

/// A compound file of `size` bytes (whole sectors): each FAT sector at the
/// head of the sectors it describes, those past the header's 109 listed in
/// DIFAT sectors from sector 2 on, the directory at sector 1, streams in chains
/// (runs of sectors, now and then a jump) holding sparse records among
/// zeros, a few free sectors.
[[nodiscard]] Bytes compound_file(std::uint64_t seed, std::size_t size, const CompoundShape& shape = {});

}  // namespace plaintext
