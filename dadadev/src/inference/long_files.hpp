#pragma once
// The encrypted files longer than one chunk, which the later rounds read
// again chunk by chunk: what each one is once the first chunk is known, and
// the handles kept open from round to round.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunk_evidence.hpp"
#include "dadadev/bytes.hpp"
#include "dadadev/keystream.hpp"
#include "input_file.hpp"
#include "page_layout.hpp"

namespace dadadev::detail {

struct LongFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  Bytes head;  // ciphertext
  std::string extension;
  FileKind kind = FileKind::other;
  std::size_t kept = SIZE_MAX;  // its index among the checksum jury's files
  // The window its first chunk repeats most: decrypted, it shows what the
  // file pads with.
  std::optional<Cycle> padding;
  // Where its pages start and what of them is left out of the zero evidence.
  PageLayout layout;
  // A compound file's next DIFAT sector to read for more of its allocation
  // table's sectors, and how many are left.
  std::uint32_t difat_next = 0;
  std::uint32_t difat_left = 0;
  // Whether its directory's chain has been followed to its end.
  bool directory_done = false;
  // Kept open from round to round (for the longest files, within a bound).
  std::unique_ptr<InputFile> handle;
};

class LongFiles {
 public:
  /// Adds a file as the first pass meets it; `handle` stays open while the
  /// bound allows.
  void add(LongFile file, std::unique_ptr<InputFile> handle);

  /// Later chunks learn only from files whose first chunk, decrypted with
  /// `decided`, shows a zero-padded type, and no other padding than zeros.
  /// Without the first chunk's cycle every file is of no known kind.
  void classify(const Keystream& decided);

  /// Longest first, for the rounds; handles stay open for the longest of
  /// the files read again (zero-padded or kept for their checksums).
  void order_for_rounds();

  /// A file's handle kept open, or one opened for now into `scratch`.
  InputFile& open(LongFile& file, std::unique_ptr<InputFile>& scratch);

  /// Closes the handles of the files that end in `chunk`.
  void close_ended(std::size_t chunk);

  [[nodiscard]] std::vector<LongFile>& files() noexcept { return files_; }

 private:
  std::vector<LongFile> files_;
  std::size_t open_files_ = 0;
};

}  // namespace dadadev::detail
