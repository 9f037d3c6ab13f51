#include "long_files.hpp"

#include <algorithm>

namespace dadadev::detail {

namespace {

// The longest files stay open from round to round, so many of them at most.
constexpr std::size_t kOpenFilesMax = 128;

}  // namespace

void LongFiles::add(LongFile file, std::unique_ptr<InputFile> handle) {
  if (open_files_ < kOpenFilesMax) {
    file.handle = std::move(handle);
    ++open_files_;
  }
  files_.push_back(std::move(file));
}

void LongFiles::classify(const Keystream& decided) {
  // Firmware padded with 0xFF or a disk formatted with 0xF6 would otherwise
  // pass their padding off as zeros.
  const bool known = !decided.empty() && covers_whole_chunk(decided[0].size());
  for (LongFile& file : files_) {
    if (!known) {
      file.kind = FileKind::other;
      continue;
    }
    const Bytes head = decrypt(file.head, decided);
    file.kind = kind_by_content(head, kind_by_extension(file.extension));
    file.layout = page_layout(head, file.size);
    file.difat_next = file.layout.first_difat;
    file.difat_left = file.layout.difat_count;
    // A paged file whose pages cannot be read (or hold nothing but heads)
    // would count its pages' structure as zeros.
    if (file.kind == FileKind::zero_padded && !file.layout.usable) file.kind = FileKind::other;
    if (file.kind == FileKind::zero_padded && file.padding) {
      const Bytes plain = decrypt(*file.padding, decided);
      if (std::any_of(plain.begin(), plain.end(), [](std::uint8_t b) { return b != 0; }) &&
          std::all_of(plain.begin(), plain.end(), [&plain](std::uint8_t b) { return b == plain.front(); }))
        file.kind = FileKind::other;
    }
  }
}

void LongFiles::order_for_rounds() {
  std::stable_sort(files_.begin(), files_.end(), [](const LongFile& a, const LongFile& b) { return a.size > b.size; });
  for (std::size_t i = 0; i < files_.size(); ++i) {
    LongFile& file = files_[i];
    const bool read_again = file.kind == FileKind::zero_padded || file.kept != SIZE_MAX;
    if (file.handle && (i >= kOpenFilesMax || !read_again)) {
      file.handle.reset();
      --open_files_;
    }
  }
}

InputFile& LongFiles::open(LongFile& file, std::unique_ptr<InputFile>& scratch) {
  if (file.handle) return *file.handle;
  scratch = std::make_unique<InputFile>(file.path, InputFile::Kind::regular_only);
  if (open_files_ >= kOpenFilesMax) return *scratch;
  ++open_files_;
  file.handle = std::move(scratch);
  return *file.handle;
}

void LongFiles::close_ended(std::size_t chunk) {
  const std::uint64_t end = std::uint64_t{chunk + 1} * CHUNK_SIZE;
  for (auto it = files_.rbegin(); it != files_.rend() && it->size <= end; ++it)
    if (it->handle) {
      it->handle.reset();
      --open_files_;
    }
}

}  // namespace dadadev::detail
