#pragma once
// Paged files (databases, mail stores, compound documents): where their pages
// start and which of a page's bytes are not zero-dominant.
//
// Every page of such a file opens (and some close) with the same kind of
// bytes at the same places: a page type, counts, pointers, checksums. Pages
// being powers of two from 512 bytes on, those places fall on the same
// positions of the keystream's cycle in every page and in every file of the
// format, so that the most common byte there is not zero, however many files
// agree. The windows holding them are left out of the zero evidence; a file
// whose pages cannot be read, or whose every window would be left out, is no
// zero evidence at all.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dadadev/bytes.hpp"

namespace dadadev::detail {

struct PageLayout {
  enum class Format : std::uint8_t { none, sqlite, ese, ole, pst, jet, hive, event_log };
  Format format = Format::none;
  std::uint32_t page_size = 0;  ///< 0: no pages (or none that could be read)
  std::uint32_t origin = 0;     ///< where the first page starts (a multiple of 512)
  /// Bytes of every page left out: the first `head` and the last `tail`.
  std::uint32_t head = 0;
  std::uint32_t tail = 0;
  /// SQLite: pages in the database, bytes reserved at each page's end, and
  /// whether pointer-map pages stand among the others.
  std::uint32_t page_count = 0;
  std::uint32_t reserved = 0;
  bool pointer_maps = false;
  /// ESE: the header's format revision, and whether its pages carry the
  /// checksums read here (a database of the known version, not a streaming
  /// file).
  std::uint32_t revision = 0;
  bool checksummed = false;
  /// Compound file: the allocation table's sectors in table order, as the
  /// header lists them (the first 109 at most; the inference adds those of
  /// the DIFAT sectors it can read); how many the table has; the first
  /// DIFAT sector (or a value past the sectors when there is none) and how
  /// many there are; how many sectors entries may name: as many as the
  /// table describes, fewer when the file is known to be shorter.
  std::vector<std::uint32_t> fat_sectors;
  std::uint32_t fat_count = 0;
  std::uint32_t first_difat = 0xFFFFFFFE;
  std::uint32_t difat_count = 0;
  std::uint64_t sectors = 0;
  /// Compound file: the directory's sectors known so far, in chain order:
  /// the first from the header, the inference adds those the allocation
  /// table's entries name as it reads them.
  std::vector<std::uint32_t> directory_sectors;
  /// False when the file is paged but its layout cannot be read, or leaves
  /// nothing to learn from: it is not zero-padded evidence.
  bool usable = true;

  /// Whether the 512-byte window at `offset` of the file (a multiple of 512)
  /// holds bytes of a page's head or tail.
  [[nodiscard]] bool leaves_out(std::uint64_t offset) const noexcept;
  [[nodiscard]] bool paged() const noexcept { return format != Format::none; }
};

/// The layout of a file by its decrypted leading bytes (the first 1024 at
/// least for every format here); `file_size` (0: unknown) bounds what its
/// pointers may name.
[[nodiscard]] PageLayout page_layout(ByteView decrypted_head, std::uint64_t file_size = 0);

/// Whether files named with `extension` (lower case, leading dot) are of a
/// paged format: until their first chunk is known, their layout is not.
[[nodiscard]] bool paged_extension(std::string_view extension);

/// A few words for the log ("SQLite pages of 4096 bytes").
[[nodiscard]] std::string_view format_name(PageLayout::Format format);

}  // namespace dadadev::detail
