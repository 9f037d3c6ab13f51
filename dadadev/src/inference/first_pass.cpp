#include "first_pass.hpp"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include "candidate_files.hpp"
#include "chunk_reads.hpp"
#include "chunk_sample.hpp"
#include "dadadev/ascii.hpp"
#include "dadadev/jobs.hpp"
#include "dadadev/path_text.hpp"
#include "input_file.hpp"
#include "ordered_pool.hpp"
#include "page_layout.hpp"
#include "text.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

// Enough of a long file's head to tell its type once the first chunk is known.
constexpr std::size_t kHeadBytes = 1024;

}  // namespace

// One file's first chunk as read on a thread of the pool: whole when the
// file may be kept (the budget decides on its turn), else the first step of
// its sample.
struct FirstPass::FirstRead {
  OutputNames names;
  std::string extension;
  std::unique_ptr<InputFile> handle;
  std::uint64_t size = 0;
  bool may_keep = false;
  Bytes buffer;
  std::vector<ChunkSlice> slices;
  bool unreadable = false;
};

FirstPass::FirstPass(const InferenceOptions& options, const ChunkDecider& decider, ChecksumJury& jury,
                     LongFiles& long_files, PassProgress& progress)
    : options_(options), decider_(decider), jury_(jury), long_files_(long_files), progress_(progress) {}

bool FirstPass::run(const TreeListing& listing, const NativeString& suffix) {
  const bool proved_first = decider_.known(0);
  const unsigned threads = options_.jobs == 0 ? default_walk_jobs() : options_.jobs;
  OrderedPool<FirstRead> pool(threads, std::size_t{threads} * 4, [&](FirstRead& done) { learn(done, proved_first); });
  bool interrupted = false;
  list_candidate_files(listing, suffix, [&](const fs::path& directory, const fs::path& name) {
    if (options_.cancel.cancelled()) {
      interrupted = true;
      return false;
    }
    auto names = std::make_shared<OutputNames>(output_names(directory, name.native(), suffix.size()));
    pool.submit([names] { return read(std::move(*names)); });
    return true;
  });
  if (!interrupted) pool.drain();
  return !interrupted;
}

FirstPass::FirstRead FirstPass::read(OutputNames names) {
  FirstRead read;
  read.extension = lower_ascii(path_to_utf8(fs::path(names.extension)));
  read.names = std::move(names);
  try {
    read.handle = std::make_unique<InputFile>(read.names.file_path, InputFile::Kind::regular_only);
    read.size = read.handle->size();
    if (read.size == 0) return read;
    read.may_keep = ChecksumJury::may_keep(read.extension, read.size);
    read.slices = read_chunk(*read.handle, read.size, 0, read.may_keep, kSlices, read.buffer);
  } catch (const std::system_error&) {
    read.unreadable = true;  // the walk reports each file it cannot read
  }
  return read;
}

void FirstPass::learn(FirstRead& read, bool proved_first) {
  if (read.unreadable) {
    ++unreadable_;
    ++progress_.files_done;
    progress_.report();
    return;
  }
  const std::uint64_t size = read.size;
  if (size == 0 || read.slices.empty() || read.slices.front().bytes.empty()) return;
  const bool keep = read.may_keep && jury_.has_room(size);
  const std::size_t length = chunk_length(size, 0);
  std::vector<ChunkSlice> slices =
      read.may_keep && !keep && length > kReadWhole ? sampled_from_whole(read.slices.front(), length) : read.slices;
  const ByteView head = slices.front().bytes.first(std::min(slices.front().bytes.size(), kHeadBytes));
  FileKind kind = kind_by_extension(read.extension);
  if (proved_first) kind = kind_by_content(decrypt(head, decider_.decided()), kind);
  // Before the first chunk is known, a paged file's layout is not: its
  // pages' heads would count as zeros.
  const FileKind learnt_as =
      kind == FileKind::zero_padded && !proved_first && paged_extension(read.extension) ? FileKind::other : kind;
  evidence_.add_file(slices, learnt_as, proved_first ? std::span<const FixedByte>() : fixed_bytes(read.extension));
  ++examined_;
  const std::size_t kept_index = keep ? jury_.keep(size, slices.front().bytes) : SIZE_MAX;
  if (size > CHUNK_SIZE) {
    LongFile long_file;
    long_file.path = read.names.file_path;
    long_file.size = size;
    long_file.head.assign(head.begin(), head.end());
    long_file.extension = read.extension;
    long_file.kind = kind;
    long_file.kept = kept_index;
    std::uint32_t times = 0;
    long_file.padding = most_repeated_window(slices, times);
    long_files_.add(std::move(long_file), std::move(read.handle));
  }
  chunks_reached_ = std::max<std::size_t>(chunks_reached_, static_cast<std::size_t>((size - 1) / CHUNK_SIZE + 1));
  progress_.bytes_done += std::min<std::uint64_t>(size, CHUNK_SIZE);
  ++progress_.files_done;
  progress_.report();
}

const std::vector<FixedByte>& FirstPass::fixed_bytes(const std::string& extension) {
  auto it = fixed_cache_.find(extension);
  if (it == fixed_cache_.end()) it = fixed_cache_.emplace(extension, fixed_leading_bytes(extension)).first;
  return it->second;
}

}  // namespace dadadev::detail
