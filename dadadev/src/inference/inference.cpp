#include "dadadev/inference.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "chunk_evidence.hpp"
#include "chunk_sample.hpp"
#include "dadadev/jobs.hpp"
#include "dadadev/path_text.hpp"
#include "file_signatures.hpp"
#include "format_checks.hpp"
#include "inference_listing.hpp"
#include "input_file.hpp"
#include "listed_tree.hpp"
#include "log_forwarder.hpp"
#include "ordered_pool.hpp"
#include "output_names.hpp"
#include "page_checks.hpp"
#include "page_layout.hpp"
#include "suffix_guess.hpp"
#include "text.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;
using detail::ChunkEvidence;
using detail::ChunkSlice;
using detail::chunk_length;
using detail::kReadWhole;
using detail::kSampleSteps;
using detail::kSlices;
using detail::kSliceSize;
using detail::sample_step;
using detail::SampleRange;
using detail::concat;
using detail::Cycle;
using detail::FileKind;
using detail::NativeString;

// Files whose checksums can verify a cycle are kept whole in memory, within
// these bounds, to be decrypted with each candidate.
constexpr std::uint64_t kKeepFileMax = 2 * 1024 * 1024;
constexpr std::uint64_t kKeepBudget = 64 * 1024 * 1024;
// A kept file is at most 2 MiB: what it may inflate to is bounded well below
// the defaults, a compressed bomb among the files included.
const detail::FormatLimits kCheckLimits = [] {
  detail::FormatLimits limits;
  limits.inflated_per_member = std::uint64_t{32} << 20;
  limits.inflated_per_call = std::uint64_t{64} << 20;
  return limits;
}();
// Pages of databases kept from a chunk's sample to check a candidate with:
// so many of each file, so many in all, so many bytes of each SQLite page at
// most (ESE pages, up to 32 KiB, are kept whole for their checksums).
constexpr std::size_t kPagesPerFile = 8;
constexpr std::size_t kPagesPerChunk = 256;
constexpr std::size_t kPageBytes = 16 * 1024;
// A compound file's largest sector number; those above are markers. Its
// directory's chain is followed for so many sectors at most, and so many of
// its allocation table's sectors are listed at most (a table of 2 GiB of
// 512-byte sectors, more with larger ones): a made-up header cannot have
// the inference read and search without end.
constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;
constexpr std::size_t kDirectorySectorsMax = 4096;
constexpr std::size_t kFatSectorsMax = 32768;
// How many times over a passing checksum's range must hold a position of the
// cycle to prove it.
constexpr std::uint64_t kProvedCycles = 3;
// Enough of a long file's head to tell its type once the first chunk is known.
constexpr std::size_t kHeadBytes = 1024;
// The longest files stay open from round to round, so many of them at most.
constexpr std::size_t kOpenFilesMax = 128;
// The first step of a later chunk's sample reads about this many bytes over
// all files, and at least one slice of each.
constexpr std::size_t kFirstStepBudget = 1024 * 1024;
// A read call costs about as much as copying this many bytes more.
constexpr std::size_t kCopyPerCall = 32 * 1024;

constexpr std::string_view kCheckableExtensions[] = {
    ".zip"sv, ".docx"sv, ".xlsx"sv, ".pptx"sv, ".docm"sv, ".xlsm"sv, ".pptm"sv, ".dotx"sv, ".xltx"sv,
    ".potx"sv, ".odt"sv, ".ods"sv, ".odp"sv, ".odg"sv, ".jar"sv, ".war"sv, ".apk"sv, ".epub"sv, ".xpi"sv,
    ".vsix"sv, ".nupkg"sv, ".whl"sv, ".png"sv, ".apng"sv, ".gz"sv, ".tgz"sv, ".svgz"sv, ".emz"sv, ".wmz"sv,
    // PE images: their section table and image checksum
    ".exe"sv, ".dll"sv, ".sys"sv, ".drv"sv, ".ocx"sv, ".cpl"sv, ".scr"sv, ".efi"sv, ".mui"sv, ".ax"sv,
};

bool checkable(std::string_view extension) {
  return std::find(std::begin(kCheckableExtensions), std::end(kCheckableExtensions), extension) !=
         std::end(kCheckableExtensions);
}

bool full(const Keystream& keystream, std::size_t chunk) {
  return chunk < keystream.size() && keystream[chunk].size() >= KEYSTREAM_PERIOD;
}

Bytes cycle_block(const Cycle& cycle) { return Bytes(cycle.begin(), cycle.end()); }

// An encrypted file longer than one chunk, for the later rounds.
struct LongFile {
  fs::path path;
  std::uint64_t size = 0;
  Bytes head;  // ciphertext
  std::string extension;
  FileKind kind = FileKind::other;
  std::size_t kept = SIZE_MAX;  // index into the kept files
  // The window its first chunk repeats most: decrypted, it shows what the
  // file pads with.
  std::optional<Cycle> padding;
  // Where its pages start and what of them is left out of the zero evidence.
  detail::PageLayout layout;
  // A compound file's next DIFAT sector to read for more of its allocation
  // table's sectors, and how many are left.
  std::uint32_t difat_next = 0;
  std::uint32_t difat_left = 0;
  // Whether its directory's chain has been followed to its end.
  bool directory_done = false;
  // Kept open from round to round (for the longest files, within a bound).
  std::unique_ptr<detail::InputFile> handle;
};

// A checkable file kept whole (as far as read so far).
struct KeptFile {
  std::uint64_t size = 0;
  Bytes data;  // ciphertext of chunks 0 to the current one
};

struct ChunkRecord {
  std::size_t chunk = 0;
  bool accepted = false;
  std::string evidence;  // accepted: for the keystream file
  std::string reason;    // left out: why
  detail::Candidate candidate;
  std::uint64_t checks_passed = 0;
  std::uint64_t pages_checked = 0;
};

std::string chunk_range(std::size_t first, std::size_t last) {
  return first == last ? std::to_string(first) : concat(std::to_string(first), "-", std::to_string(last));
}

class Inference {
 public:
  Inference(const fs::path& start, const InferenceOptions& options, const LogCallback& log_callback)
      : start_(start), options_(options), log_msg_(log_callback) {}
  // Over a listing of the start folder made already.
  Inference(const detail::TreeListing& listing, const InferenceOptions& options, const LogCallback& log_callback)
      : start_(listing.start()), options_(options), log_msg_(log_callback), listing_(&listing) {}

  InferenceResult run() {
    InferenceResult result;
    list();
    // The walk names each such folder; the inference learns nothing there.
    if (unlisted_folders_ > 0)
      log_msg_(concat("Inference: ", std::to_string(unlisted_folders_),
                      unlisted_folders_ == 1 ? " folder below the start folder cannot be listed; nothing in it is read."
                                             : " folders below the start folder cannot be listed; nothing in them is read."));
    if (suffix_.empty()) {
      log_msg_("Inference: no encrypted file found below the start folder.");
      return result;
    }
    result.suffix = path_to_utf8(fs::path(suffix_));
    working_ = options_.proved;
    log_msg_(concat("Inferring the keystream from ", std::to_string(total_files_),
                    total_files_ == 1 ? " encrypted file..." : " encrypted files..."));

    first_round();
    if (interrupted_) return stop(result);
    if (!full(working_, 0)) decide(*first_, 0);
    classify_long_files();
    std::stable_sort(long_files_.begin(), long_files_.end(),
                     [](const LongFile& a, const LongFile& b) { return a.size > b.size; });
    // Handles stay open for the longest of the files read again.
    for (std::size_t i = 0; i < long_files_.size(); ++i) {
      LongFile& file = long_files_[i];
      const bool read_again = file.kind == FileKind::zero_padded || file.kept != SIZE_MAX;
      if (file.handle && (i >= kOpenFilesMax || !read_again)) {
        file.handle.reset();
        --open_files_;
      }
    }
    for (std::size_t chunk = 1; chunk < chunks_reached_; ++chunk) {
      later_round(chunk);
      close_ended(chunk);
      if (interrupted_) return stop(result);
    }

    result.files = examined_files_;
    result.chunks_reached = chunks_reached_;
    fill(result);
    report();
    return result;
  }

 private:
  // Names, sizes and the suffix, before anything is read.
  void list() {
    detail::SuffixGuess guess;
    const NativeString given = options_.suffix.empty() ? NativeString() : detail::native_suffix(options_.suffix);
    if (!listing_ || !detail::serves(*listing_, given)) {
      own_listing_ = detail::list_encrypted_files(start_, given);
      listing_ = &*own_listing_;
    }
    for (const detail::TreeListing::Folder& folder : listing_->folders()) {
      if (folder.error) ++unlisted_folders_;
      folder.each_file([&](std::basic_string_view<NativeString::value_type> name, const detail::ListedSize& size) {
        const NativeString native(name);
        if (given.empty() ? !detail::ends_with_krel(native)
                          : !(native.size() > given.size() && detail::ends_with_suffix(native, given)))
          return true;
        if (given.empty()) guess.add(native);
        ++total_files_;
        if (size.regular) total_bytes_ += size.bytes;
        return true;
      });
    }
    suffix_ = given.empty() ? guess.suffix() : given;
  }

  bool matches(const NativeString& name) const {
    return name.size() > suffix_.size() && detail::ends_with_suffix(name, suffix_);
  }

  void progress() {
    if (!options_.on_progress) return;
    InferenceProgress state;
    state.files_done = done_files_;
    state.files_total = total_files_;
    state.bytes_done = done_bytes_;
    state.bytes_total = total_bytes_;
    state.chunk = current_chunk_;
    options_.on_progress(state);
  }

  const std::vector<detail::FixedByte>& fixed_bytes(const std::string& extension) {
    auto it = fixed_cache_.find(extension);
    if (it == fixed_cache_.end()) it = fixed_cache_.emplace(extension, detail::fixed_leading_bytes(extension)).first;
    return it->second;
  }

  // Reads the bytes of `chunk` of an open file: all of them, or the first
  // step of a long chunk's sample. Returns the slices into `buffer`.
  static std::vector<ChunkSlice> read_chunk(detail::InputFile& file, std::uint64_t size, std::size_t chunk, bool whole,
                                     std::size_t first_slices, Bytes& buffer) {
    const std::size_t length = chunk_length(size, chunk);
    if (whole || length <= kReadWhole) return read_ranges(file, chunk, {{0, length}}, buffer);
    return read_ranges(file, chunk, sample_step(length, 0, first_slices), buffer);
  }

  // Reads `ranges` of `chunk` into `buffer`, as slices.
  static std::vector<ChunkSlice> read_ranges(detail::InputFile& file, std::size_t chunk,
                                             const std::vector<SampleRange>& ranges, Bytes& buffer) {
    std::size_t total = 0;
    for (const SampleRange& range : ranges) total += range.length;
    const std::size_t from = ranges.empty() ? 0 : ranges.front().offset;
    const std::size_t to = ranges.empty() ? 0 : ranges.back().offset + ranges.back().length;
    if (to - from - total < ranges.size() * kCopyPerCall) {
      // Many ranges close together: one read of the span they cover costs
      // less than a call for each, though it copies the bytes between them.
      buffer.resize(to - from);
      file.seek(std::uint64_t{chunk} * CHUNK_SIZE + from);
      const std::size_t got = file.read(buffer);
      std::vector<ChunkSlice> slices;
      for (const SampleRange& range : ranges) {
        if (range.offset - from >= got) break;
        slices.push_back({ByteView(buffer.data() + (range.offset - from), std::min(range.length, got - (range.offset - from))),
                          range.offset});
      }
      return slices;
    }
    buffer.resize(total);
    std::vector<ChunkSlice> slices;
    std::size_t at = 0;
    for (const SampleRange& range : ranges) {
      const std::span<std::uint8_t> piece(buffer.data() + at, range.length);
      file.seek(std::uint64_t{chunk} * CHUNK_SIZE + range.offset);
      const std::size_t got = file.read(piece);
      if (got > 0) slices.push_back({ByteView(piece.data(), got), range.offset});
      if (got < range.length) break;  // the file shrank
      at += range.length;
    }
    return slices;
  }

  // One file's first chunk as read on a thread of the pool: whole when the
  // file may be kept (the budget decides on its turn), else the first
  // step of its sample.
  struct FirstRead {
    detail::OutputNames names;
    std::string extension;
    std::unique_ptr<detail::InputFile> handle;
    std::uint64_t size = 0;
    bool may_keep = false;
    Bytes buffer;
    std::vector<ChunkSlice> slices;
    bool unreadable = false;
  };

  FirstRead read_first(detail::OutputNames names) {
    FirstRead read;
    read.extension = detail::lower_ascii(path_to_utf8(fs::path(names.extension)));
    read.names = std::move(names);
    try {
      read.handle = std::make_unique<detail::InputFile>(read.names.file_path, detail::InputFile::Kind::regular_only);
      read.size = read.handle->size();
      if (read.size == 0) return read;
      read.may_keep = checkable(read.extension) && read.size <= kKeepFileMax;
      read.slices = read_chunk(*read.handle, read.size, 0, read.may_keep, kSlices, read.buffer);
    } catch (const std::system_error&) {
      read.unreadable = true;  // the walk reports each file it cannot read
    }
    return read;
  }

  // The slices the first step of a sample takes, cut from a whole chunk:
  // the same bytes a sampled read gives.
  static std::vector<ChunkSlice> sampled_from_whole(const ChunkSlice& whole, std::size_t length) {
    std::vector<ChunkSlice> slices;
    for (const SampleRange& range : sample_step(length, 0, kSlices)) {
      if (range.offset >= whole.bytes.size()) break;
      slices.push_back({whole.bytes.subspan(range.offset, std::min(range.length, whole.bytes.size() - range.offset)),
                        range.offset});
    }
    return slices;
  }

  // Files are read on several threads and learnt from here, in walk order:
  // the evidence, the files kept and the long files are those of a pass that
  // reads one file after the other.
  void first_round() {
    first_ = std::make_unique<ChunkEvidence>(0);
    const bool proved_first = full(working_, 0);
    const unsigned threads = options_.jobs == 0 ? default_walk_jobs() : options_.jobs;
    detail::OrderedPool<FirstRead> pool(threads, std::size_t{threads} * 4,
                                        [&](FirstRead& read) { learn_first(read, proved_first); });
    for (const detail::TreeListing::Folder& folder : listing_->folders()) {
      const fs::path directory(folder.path);
      const bool go_on =
          folder.each_file([&](std::basic_string_view<NativeString::value_type> file, const detail::ListedSize&) {
            const NativeString name(file);
            if (!matches(name)) return true;
            if (options_.cancel.cancelled()) {
              interrupted_ = true;
              return false;
            }
            auto names = std::make_shared<detail::OutputNames>(detail::output_names(directory, name, suffix_.size()));
            pool.submit([this, names] { return read_first(std::move(*names)); });
            return true;
          });
      if (!go_on) break;
    }
    if (!interrupted_) pool.drain();
  }

  void learn_first(FirstRead& read, bool proved_first) {
    if (read.unreadable) {
      ++unreadable_;
      ++done_files_;
      progress();
      return;
    }
    const std::uint64_t size = read.size;
    if (size == 0 || read.slices.empty() || read.slices.front().bytes.empty()) return;
    const bool keep = read.may_keep && kept_bytes_ + size <= kKeepBudget;
    const std::size_t length = chunk_length(size, 0);
    std::vector<ChunkSlice> slices =
        read.may_keep && !keep && length > kReadWhole ? sampled_from_whole(read.slices.front(), length) : read.slices;
    const ByteView head = slices.front().bytes.first(std::min(slices.front().bytes.size(), kHeadBytes));
    FileKind kind = detail::kind_by_extension(read.extension);
    if (proved_first) kind = detail::kind_by_content(decrypt(head, working_), kind);
    // Before the first chunk is known, a paged file's layout is not: its
    // pages' heads would count as zeros.
    const FileKind learnt_as =
        kind == FileKind::zero_padded && !proved_first && detail::paged_extension(read.extension) ? FileKind::other : kind;
    first_->add_file(slices, learnt_as, proved_first ? std::span<const detail::FixedByte>() : fixed_bytes(read.extension));
    ++examined_files_;
    std::size_t kept_index = SIZE_MAX;
    if (keep) {
      kept_index = kept_.size();
      kept_.push_back({size, Bytes(slices.front().bytes.begin(), slices.front().bytes.end())});
      kept_bytes_ += size;
    }
    if (size > CHUNK_SIZE) {
      LongFile long_file;
      long_file.path = read.names.file_path;
      long_file.size = size;
      long_file.head.assign(head.begin(), head.end());
      long_file.extension = read.extension;
      long_file.kind = kind;
      long_file.kept = kept_index;
      std::uint32_t times = 0;
      long_file.padding = detail::most_repeated_window(slices, times);
      if (open_files_ < kOpenFilesMax) {
        long_file.handle = std::move(read.handle);
        ++open_files_;
      }
      long_files_.push_back(std::move(long_file));
    }
    chunks_reached_ = std::max<std::size_t>(chunks_reached_, static_cast<std::size_t>((size - 1) / CHUNK_SIZE + 1));
    done_bytes_ += std::min<std::uint64_t>(size, CHUNK_SIZE);
    ++done_files_;
    progress();
  }

  // Later chunks learn only from files whose first chunk, decrypted, shows
  // a zero-padded type, and no other padding than zeros: firmware padded
  // with 0xFF or a disk formatted with 0xF6 would otherwise pass their
  // padding off as zeros. Without the first chunk's cycle nothing is known
  // of the files, and later chunks are not inferred.
  void classify_long_files() {
    const bool known = full(working_, 0);
    for (LongFile& file : long_files_) {
      if (!known) {
        file.kind = FileKind::other;
        continue;
      }
      const Bytes head = decrypt(file.head, working_);
      file.kind = detail::kind_by_content(head, detail::kind_by_extension(file.extension));
      file.layout = detail::page_layout(head, file.size);
      file.difat_next = file.layout.first_difat;
      file.difat_left = file.layout.difat_count;
      // A paged file whose pages cannot be read (or hold nothing but heads)
      // would count its pages' structure as zeros.
      if (file.kind == FileKind::zero_padded && !file.layout.usable) file.kind = FileKind::other;
      if (file.kind == FileKind::zero_padded && file.padding) {
        const Bytes plain = decrypt(*file.padding, working_);
        if (std::any_of(plain.begin(), plain.end(), [](std::uint8_t b) { return b != 0; }) &&
            std::all_of(plain.begin(), plain.end(), [&plain](std::uint8_t b) { return b == plain.front(); }))
          file.kind = FileKind::other;
      }
    }
    first_known_ = known;
  }

  void later_round(std::size_t chunk) {
    current_chunk_ = chunk;
    done_files_ = 0;
    const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
    const bool proved = full(working_, chunk);
    if (!later_)
      later_ = std::make_unique<ChunkEvidence>(chunk);
    else
      later_->reset(chunk);
    ChunkEvidence& evidence = *later_;
    pages_.clear();
    // The files learnt from, with their ranks, when their chunk was sampled.
    std::vector<std::pair<LongFile*, std::uint64_t>> sampled;
    // The first step reads fewer slices of each file when many files reach
    // the chunk: their statistics settle it as well.
    std::size_t learners = 0;
    for (const LongFile& long_file : long_files_) {
      if (long_file.size <= begin) break;
      if (long_file.kind == FileKind::zero_padded) ++learners;
    }
    const std::size_t first_slices =
        std::clamp<std::size_t>(kFirstStepBudget / (std::max<std::size_t>(learners, 1) * kSliceSize), 1, kSlices);
    Bytes buffer;
    for (LongFile& long_file : long_files_) {
      if (long_file.size <= begin) break;  // sorted longest first
      // Later chunks learn from zero-padded kinds only; others are read only
      // when kept for their checksums.
      // One file alone never settles a chunk: it is not read for that.
      const bool learn = !proved && long_file.kind == FileKind::zero_padded && learners >= 2;
      if (!learn && long_file.kept == SIZE_MAX) continue;
      if (options_.cancel.cancelled()) {
        interrupted_ = true;
        return;
      }
      try {
        std::unique_ptr<detail::InputFile> scratch;
        detail::InputFile& file = open(long_file, scratch);
        const bool keep = long_file.kept != SIZE_MAX;
        const std::uint64_t size = std::min(long_file.size, file.size());
        std::vector<ChunkSlice> slices = read_chunk(file, size, chunk, keep, first_slices, buffer);
        if (learn) {
          read_difat(long_file, file, chunk);
          read_directory_chain(long_file, file, chunk);
          keep_pages(file, size, slices, chunk, long_file.layout);
          const std::uint64_t rank = evidence.add_file(without_page_heads(slices, chunk, long_file.layout), long_file.kind);
          if (!keep && chunk_length(size, chunk) > kReadWhole) sampled.emplace_back(&long_file, rank);
        }
        if (keep) {
          Bytes& data = kept_[long_file.kept].data;
          if (data.size() == begin && !slices.empty())
            data.insert(data.end(), slices.front().bytes.begin(), slices.front().bytes.end());
        }
        done_bytes_ += std::min<std::uint64_t>(long_file.size - begin, CHUNK_SIZE);
      } catch (const std::system_error&) {
        // Reported by the walk.
      }
      ++done_files_;
      progress();
    }
    if (proved) return;
    bool by_chance = decide(evidence, chunk);
    if (evidence.files() == 0) {
      records_.back().reason =
          learners == 1   ? std::string(detail::kFewerThanTwoFiles)
          : first_known_ ? "no program, library, database or disk image padded with zeros reaches it"
                         : "the first chunk is not known, so the files' types are not either";
      return;
    }
    // Chance rather than the data may have spoken: more of the same files'
    // bytes of this chunk, never read yet, decide again.
    for (int step = 1; step < kSampleSteps && !sampled.empty(); ++step) {
      if (!by_chance) return;
      records_.pop_back();
      for (const auto& [long_file, rank] : sampled) {
        if (options_.cancel.cancelled()) {
          interrupted_ = true;
          return;
        }
        try {
          std::unique_ptr<detail::InputFile> scratch;
          detail::InputFile& file = open(*long_file, scratch);
          const std::size_t length = chunk_length(std::min(long_file->size, file.size()), chunk);
          if (length > kReadWhole)
            evidence.add_more(without_page_heads(read_ranges(file, chunk, sample_step(length, step, first_slices), buffer),
                                                 chunk, long_file->layout),
                              rank);
        } catch (const std::system_error&) {
        }
      }
      by_chance = decide(evidence, chunk);
    }
  }

  // The pages of a paged file in `chunk`, to check candidates with: of an
  // SQLite database, those that start in `slices` (whole ones when they
  // fit, else their first bytes); of an ESE database, the first whole page
  // from each slice on, read apart when the slice does not hold it (their
  // checksums cover the whole page); of a compound file, the allocation
  // table's sectors the header lists in the chunk, wherever they stand.
  void keep_pages(detail::InputFile& file, std::uint64_t size, const std::vector<ChunkSlice>& slices, std::size_t chunk,
                  const detail::PageLayout& layout) {
    using Format = detail::PageLayout::Format;
    if (layout.page_size == 0) return;
    const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE;
    const std::uint64_t end = begin + chunk_length(size, chunk);
    std::size_t taken = 0;
    const auto enough = [&] { return taken == kPagesPerFile || pages_.size() == kPagesPerChunk; };
    // The whole page at `offset` of the file, from the slices or read.
    const auto take_whole = [&](std::uint64_t offset) {
      if (offset < begin || offset + layout.page_size > end) return;
      for (const ChunkSlice& slice : slices) {
        const std::uint64_t from = begin + slice.offset;
        if (offset >= from && offset + layout.page_size <= from + slice.bytes.size()) {
          const ByteView bytes = slice.bytes.subspan(static_cast<std::size_t>(offset - from), layout.page_size);
          pages_.push_back({Bytes(bytes.begin(), bytes.end()), layout, offset / layout.page_size + 1});
          ++taken;
          return;
        }
      }
      Bytes page(layout.page_size);
      try {
        file.seek(offset);
        if (file.read(page) != page.size()) return;  // the file shrank
      } catch (const std::system_error&) {
        return;  // the sample stands without it
      }
      pages_.push_back({std::move(page), layout, offset / layout.page_size + 1});
      ++taken;
    };
    if (layout.format == Format::ole) {
      for (const std::vector<std::uint32_t>* listed : {&layout.directory_sectors, &layout.fat_sectors})
        for (const std::uint32_t sector : *listed) {
          if (enough()) return;
          take_whole((std::uint64_t{sector} + 1) * layout.page_size);
        }
      return;
    }
    if (layout.format == Format::ese) {
      if (!layout.checksummed) return;
      std::uint64_t next = 0;  // past the last page taken
      for (const ChunkSlice& slice : slices) {
        const std::uint64_t from = begin + slice.offset, to = from + slice.bytes.size();
        std::uint64_t offset = std::max(next, (from + layout.page_size - 1) / layout.page_size * layout.page_size);
        // Every page the slice holds, or the one after its start.
        do {
          if (enough()) return;
          take_whole(offset);
          offset += layout.page_size;
        } while (offset + layout.page_size <= to);
        next = offset;
      }
      return;
    }
    if (layout.format != Format::sqlite) return;
    for (const ChunkSlice& slice : slices)
      for (std::size_t at = 0; at < slice.bytes.size(); at += KEYSTREAM_PERIOD) {
        if (enough()) return;
        const std::uint64_t offset = begin + slice.offset + at;
        if (offset % layout.page_size != 0) continue;
        // The lock-byte page, at 1 GiB, holds nothing.
        if (offset == (std::uint64_t{1} << 30)) continue;
        const std::size_t length = std::min({std::size_t{layout.page_size}, kPageBytes, slice.bytes.size() - at});
        if (length < KEYSTREAM_PERIOD) continue;
        const ByteView bytes = slice.bytes.subspan(at, length);
        pages_.push_back({Bytes(bytes.begin(), bytes.end()), layout, offset / layout.page_size + 1});
        ++taken;
      }
  }

  // `out.size()` bytes of a file from `offset` on, decrypted, when they lie
  // in one chunk decided before `chunk`; false when they do not (yet), or
  // cannot be read.
  bool read_decided(const LongFile& long_file, detail::InputFile& file, std::uint64_t offset,
                    std::span<std::uint8_t> out, std::size_t chunk) {
    const auto in_chunk = static_cast<std::size_t>(offset / CHUNK_SIZE);
    if (out.empty() || in_chunk >= chunk || (offset + out.size() - 1) / CHUNK_SIZE != in_chunk ||
        !full(working_, in_chunk) || offset + out.size() > long_file.size)
      return false;
    try {
      file.seek(offset);
      if (file.read(out) != out.size()) return false;
    } catch (const std::system_error&) {
      return false;
    }
    const Bytes& cycle = working_[in_chunk];
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= cycle[(offset + i) % KEYSTREAM_PERIOD];
    return true;
  }

  static std::uint32_t le32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
  }

  // The allocation-table sectors of a compound file listed past the header's
  // 109, from the DIFAT sectors that lie in chunks decided before `chunk`.
  void read_difat(LongFile& long_file, detail::InputFile& file, std::size_t chunk) {
    detail::PageLayout& layout = long_file.layout;
    if (layout.format != detail::PageLayout::Format::ole || layout.page_size == 0) return;
    const std::size_t per_sector = layout.page_size / 4;
    Bytes sector(layout.page_size);
    while (long_file.difat_left > 0 && long_file.difat_next <= kMaxSector &&
           layout.fat_sectors.size() < std::min<std::size_t>(layout.fat_count, kFatSectorsMax)) {
      const std::uint64_t offset = (std::uint64_t{long_file.difat_next} + 1) * layout.page_size;
      if (!read_decided(long_file, file, offset, sector, chunk)) return;  // tried again with the next chunk
      const auto entry = [&](std::size_t k) { return le32(sector.data() + 4 * k); };
      // Every entry but the last names a sector of the table; the last, the
      // next DIFAT sector.
      const std::size_t before = layout.fat_sectors.size();
      for (std::size_t k = 0;
           k + 1 < per_sector && layout.fat_sectors.size() < std::min<std::size_t>(layout.fat_count, kFatSectorsMax);
           ++k) {
        const std::uint32_t listed = entry(k);
        if (listed > kMaxSector) break;
        layout.fat_sectors.push_back(listed);
      }
      long_file.difat_next = entry(per_sector - 1);
      --long_file.difat_left;
      // A DIFAT sector naming none (or a chain that loops) ends the reading.
      if (layout.fat_sectors.size() == before) long_file.difat_left = 0;
    }
  }

  // A compound file's directory sectors, along their chain as far as the
  // allocation table's entries for them lie in chunks decided before `chunk`.
  void read_directory_chain(LongFile& long_file, detail::InputFile& file, std::size_t chunk) {
    detail::PageLayout& layout = long_file.layout;
    if (layout.format != detail::PageLayout::Format::ole || layout.page_size == 0 || long_file.directory_done ||
        layout.directory_sectors.empty())
      return;
    const std::size_t per_sector = layout.page_size / 4;
    std::array<std::uint8_t, 4> bytes{};
    while (true) {
      const std::uint32_t last = layout.directory_sectors.back();
      const std::size_t table = last / per_sector;
      if (table >= layout.fat_sectors.size()) return;  // a DIFAT sector not read yet lists it
      const std::uint64_t offset =
          (std::uint64_t{layout.fat_sectors[table]} + 1) * layout.page_size + 4 * std::uint64_t{last % per_sector};
      if (!read_decided(long_file, file, offset, bytes, chunk)) return;  // tried again with the next chunk
      const std::uint32_t next = le32(bytes.data());
      // The chain's end, or a chain that names what cannot follow.
      if (next > kMaxSector || next >= layout.sectors || layout.directory_sectors.size() >= kDirectorySectorsMax ||
          std::find(layout.directory_sectors.begin(), layout.directory_sectors.end(), next) !=
              layout.directory_sectors.end()) {
        long_file.directory_done = true;
        return;
      }
      layout.directory_sectors.push_back(next);
    }
  }

  // `slices` of `chunk` but the windows that hold a page's head or tail.
  static std::vector<ChunkSlice> without_page_heads(std::vector<ChunkSlice> slices, std::size_t chunk,
                                                    const detail::PageLayout& layout) {
    if (!layout.paged() || layout.page_size == 0) return slices;
    std::vector<ChunkSlice> kept;
    for (const ChunkSlice& slice : slices) {
      std::size_t run = 0;  // start of the current run of windows kept
      for (std::size_t at = 0; at < slice.bytes.size(); at += KEYSTREAM_PERIOD) {
        if (!layout.leaves_out(std::uint64_t{chunk} * CHUNK_SIZE + slice.offset + at)) continue;
        if (at > run) kept.push_back({slice.bytes.subspan(run, at - run), slice.offset + run});
        run = at + KEYSTREAM_PERIOD;
      }
      if (run < slice.bytes.size()) kept.push_back({slice.bytes.subspan(run), slice.offset + run});
    }
    return kept;
  }

  // A long file's handle kept open, or one opened for now into `scratch`.
  detail::InputFile& open(LongFile& file, std::unique_ptr<detail::InputFile>& scratch) {
    if (file.handle) return *file.handle;
    scratch = std::make_unique<detail::InputFile>(file.path, detail::InputFile::Kind::regular_only);
    if (open_files_ >= kOpenFilesMax) return *scratch;
    ++open_files_;
    file.handle = std::move(scratch);
    return *file.handle;
  }

  // Closes the handles of the files that end in `chunk`.
  void close_ended(std::size_t chunk) {
    const std::uint64_t end = std::uint64_t{chunk + 1} * CHUNK_SIZE;
    for (auto it = long_files_.rbegin(); it != long_files_.rend() && it->size <= end; ++it)
      if (it->handle) {
        it->handle.reset();
        --open_files_;
      }
  }

  // The checksums of the kept files, decrypted with the chunks decided so far
  // and `cycle` for `chunk`.
  detail::CheckTally verify(std::size_t chunk, const Cycle& cycle) const {
    detail::CheckTally tally;
    Keystream keystream(working_.begin(), working_.begin() + static_cast<std::ptrdiff_t>(std::min(working_.size(), chunk)));
    keystream.resize(chunk);
    keystream.push_back(cycle_block(cycle));
    std::size_t covered = 0;  // chunks from the first without a gap
    while (covered < keystream.size() && keystream[covered].size() >= KEYSTREAM_PERIOD) ++covered;
    if (covered <= chunk) return tally;
    const std::uint64_t begin = std::uint64_t{chunk} * CHUNK_SIZE, end = begin + CHUNK_SIZE;
    Bytes plain;
    for (const KeptFile& kept : kept_) {
      if (kept.data.size() <= begin) continue;
      plain.resize(kept.data.size());
      decrypt_at(kept.data, plain, 0, keystream);
      std::vector<detail::FormatCheck> checks = detail::format_checks(plain, kCheckLimits);
      // A PE image's checks need the whole file.
      if (kept.data.size() == kept.size)
        if (const std::optional<detail::FormatCheck> image = detail::pe_image_check(plain)) checks.push_back(*image);
      for (const detail::FormatCheck& check : checks) {
        const std::uint64_t from = std::max(check.begin, begin), to = std::min(check.end, end);
        if (from >= to) continue;
        detail::PositionSet positions;
        if (to - from >= KEYSTREAM_PERIOD) {
          positions.set();
        } else {
          for (std::uint64_t at = from; at < to; ++at) positions.set(static_cast<std::size_t>(at % KEYSTREAM_PERIOD));
        }
        if (check.passed) {
          ++tally.passed;
          // A pass proves a position only where the range holds it several
          // times: a header's name or time is not checked, and a compressed
          // byte may change unseen once in a thousand, not thrice.
          // A PE image's 16-bit checksum proves nothing: it only rejects.
          if (to - from >= kProvedCycles * KEYSTREAM_PERIOD && check.kind != detail::FormatKind::pe_image)
            tally.proved.set();
        } else {
          ++tally.failed;
          tally.contested |= positions;
        }
      }
    }
    return tally;
  }

  // Decides a chunk and records why; returns whether it was left out
  // because chance rather than the data may have spoken.
  bool decide(const ChunkEvidence& evidence, std::size_t chunk) {
    ChunkRecord record;
    record.chunk = chunk;
    detail::Rejection rejected;
    const std::optional<detail::Candidate> candidate = evidence.propose(rejected);
    // The pages of databases and documents in the sample must hold together
    // with it.
    const detail::PagesVerdict pages =
        candidate && chunk != 0 ? detail::check_pages(pages_, candidate->cycle) : detail::PagesVerdict{};
    if (!candidate) {
      record.reason = rejected.reason;
    } else if (!pages.reason.empty()) {
      record.candidate = *candidate;
      record.reason = std::string(pages.reason);
    } else {
      const detail::CheckTally checks = verify(chunk, candidate->cycle);
      const detail::ChunkVerdict verdict = ChunkEvidence::judge(*candidate, checks);
      record.candidate = *candidate;
      record.checks_passed = checks.passed;
      if (verdict.cycle) {
        record.accepted = true;
        record.evidence = verdict.evidence;
        if (pages.checked > 0)
          record.evidence += concat(", ", std::to_string(pages.checked),
                                    pages.checked == 1 ? " database or document page" : " database and document pages",
                                    " read right");
        record.pages_checked = pages.checked;
        if (working_.size() <= chunk) working_.resize(chunk + 1);
        working_[chunk] = cycle_block(*verdict.cycle);
        inferred_.resize(std::max(inferred_.size(), chunk + 1));
        inferred_[chunk] = *verdict.cycle;
      } else {
        record.reason = verdict.reason;
      }
    }
    records_.push_back(std::move(record));
    return !candidate && rejected.chance;
  }

  InferenceResult& stop(InferenceResult& result) {
    result.interrupted = true;
    result.files = examined_files_;
    log_msg_("Inference interrupted: nothing was inferred.");
    return result;
  }

  void fill(InferenceResult& result) const {
    std::size_t last = 0;
    for (const ChunkRecord& record : records_)
      if (record.accepted) last = std::max(last, record.chunk + 1);
    result.keystream.assign(last, Bytes());
    result.origins.assign(last, BlockOrigin{});
    for (const ChunkRecord& record : records_) {
      if (!record.accepted) continue;
      result.keystream[record.chunk] = cycle_block(inferred_[record.chunk]);
      result.origins[record.chunk] = BlockOrigin{BlockSource::inferred, record.evidence};
    }
  }

  // One line per run of inferred chunks, one per reason chunks were left out.
  void report() const {
    std::size_t i = 0;
    while (i < records_.size()) {
      std::size_t j = i;
      while (j + 1 < records_.size() && records_[j + 1].accepted == records_[i].accepted &&
             records_[j + 1].chunk == records_[j].chunk + 1 && records_[i].chunk != 0 && records_[i].accepted)
        ++j;
      if (records_[i].accepted) {
        if (i == j)
          log_msg_(concat("Inferred chunk ", std::to_string(records_[i].chunk), ": ", records_[i].evidence, "."));
        else
          log_msg_(concat("Inferred chunks ", chunk_range(records_[i].chunk, records_[j].chunk), ": ",
                          evidence_span(i, j), "."));
      }
      i = j + 1;
    }
    std::vector<std::pair<std::string, std::vector<std::pair<std::size_t, std::size_t>>>> left;
    for (const ChunkRecord& record : records_) {
      if (record.accepted) continue;
      auto it = std::find_if(left.begin(), left.end(), [&record](const auto& entry) { return entry.first == record.reason; });
      if (it == left.end()) it = left.insert(left.end(), {record.reason, {}});
      if (!it->second.empty() && it->second.back().second + 1 == record.chunk)
        it->second.back().second = record.chunk;
      else
        it->second.emplace_back(record.chunk, record.chunk);
    }
    for (const auto& [reason, runs] : left) {
      std::string list;
      std::size_t count = 0;
      for (const auto& [first, last] : runs) {
        if (!list.empty()) list += ", ";
        list += chunk_range(first, last);
        count += last - first + 1;
      }
      log_msg_(concat(count == 1 ? "Not inferred, chunk " : "Not inferred, chunks ", list, ": ", reason, "."));
    }
  }

  // The evidence of a run of chunks, summed up.
  std::string evidence_span(std::size_t i, std::size_t j) const {
    std::uint64_t fewest = UINT64_MAX, most = 0, windows = 0, signatures = 0, checks = 0, by_modes = 0;
    std::uint64_t fewest_independent = UINT64_MAX, most_independent = 0, twins = 0, pages = 0;
    for (std::size_t k = i; k <= j; ++k) {
      const detail::Candidate& c = records_[k].candidate;
      fewest = std::min(fewest, c.files);
      most = std::max(most, c.files);
      windows += c.zero_windows;
      if (c.zero_files > 0) {
        ++by_modes;
        fewest_independent = std::min(fewest_independent, c.zero_files);
        most_independent = std::max(most_independent, c.zero_files);
        twins = std::max(twins, c.twins);
      }
      signatures += c.signatures;
      checks += records_[k].checks_passed;
      pages += records_[k].pages_checked;
    }
    std::string text = fewest == most ? std::to_string(most) : concat(std::to_string(fewest), " to ", std::to_string(most));
    text += most == 1 ? " file each" : " files each";
    if (by_modes > 0) {
      text += concat("; zero the most common byte at every position of ", std::to_string(by_modes),
                     by_modes == 1 ? " chunk" : " chunks", " in ",
                     fewest_independent == most_independent
                         ? std::to_string(most_independent)
                         : concat(std::to_string(fewest_independent), " to ", std::to_string(most_independent)),
                     " independent files");
      if (twins > 0) text += concat(" (copies and near-twins counted once)");
    }
    if (windows > 0) text += concat(", ", std::to_string(windows), " repeated zero windows in all");
    if (signatures > 0) text += concat(", ", std::to_string(signatures), " file signatures in all");
    if (checks > 0) text += concat(", ", std::to_string(checks), " checksums verified");
    if (pages > 0) text += concat(", ", std::to_string(pages), " database and document pages read right");
    return text;
  }

  fs::path start_;
  const InferenceOptions& options_;
  detail::LogForwarder log_msg_;
  const detail::TreeListing* listing_ = nullptr;  ///< of the start folder: the files learnt from
  std::optional<detail::TreeListing> own_listing_;  ///< made here when none serves
  NativeString suffix_;
  std::uint64_t total_files_ = 0, total_bytes_ = 0;
  std::uint64_t done_files_ = 0, done_bytes_ = 0;
  std::uint64_t examined_files_ = 0, unreadable_ = 0, unlisted_folders_ = 0;
  std::size_t current_chunk_ = 0;
  std::size_t chunks_reached_ = 0;
  bool interrupted_ = false;
  bool first_known_ = false;
  Keystream working_;
  std::vector<Cycle> inferred_;
  std::unique_ptr<ChunkEvidence> first_;
  std::unique_ptr<ChunkEvidence> later_;  // one for every later chunk in turn
  std::vector<LongFile> long_files_;
  std::vector<KeptFile> kept_;
  std::uint64_t kept_bytes_ = 0;
  std::size_t open_files_ = 0;
  std::map<std::string, std::vector<detail::FixedByte>> fixed_cache_;
  std::vector<ChunkRecord> records_;
  std::vector<detail::PageSample> pages_;  // of the chunk being decided
};

std::string_view source_words(BlockSource source) {
  switch (source) {
    case BlockSource::pair: return "proved by a known pair";
    case BlockSource::catalogue: return "proved by a stock file";
    case BlockSource::inferred: return "inferred from the encrypted files";
    case BlockSource::none: break;
  }
  return "not covered";
}

}  // namespace

InferenceResult infer_keystream(const fs::path& start, const InferenceOptions& options,
                                const LogCallback& log_callback) {
  return Inference(start, options, log_callback).run();
}

InferenceResult detail::infer_keystream(const TreeListing& listing, const InferenceOptions& options,
                                        const LogCallback& log_callback) {
  return Inference(listing, options, log_callback).run();
}

SourcedKeystream merge_inferred(const SourcedKeystream& proved, const InferenceResult& inferred) {
  SourcedKeystream merged = proved;
  merged.origins.resize(merged.keystream.size());
  const std::size_t blocks = std::max(proved.keystream.size(), inferred.keystream.size());
  merged.keystream.resize(blocks);
  merged.origins.resize(blocks);
  for (std::size_t chunk = 0; chunk < inferred.keystream.size(); ++chunk) {
    const Bytes& cycle = inferred.keystream[chunk];
    if (cycle.size() < KEYSTREAM_PERIOD) continue;
    Bytes& block = merged.keystream[chunk];
    if (block.size() >= KEYSTREAM_PERIOD) continue;  // proved blocks win
    // A short proved block gives way only to a cycle that agrees with it.
    if (!std::equal(block.begin(), block.end(), cycle.begin())) continue;
    block = cycle;
    merged.origins[chunk] = inferred.origins[chunk];
  }
  // No trailing empty blocks.
  while (!merged.keystream.empty() && merged.keystream.back().empty()) {
    merged.keystream.pop_back();
    merged.origins.pop_back();
  }
  return merged;
}

std::vector<std::string> coverage_lines(const KeystreamOrigins& origins) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i < origins.size()) {
    std::size_t j = i;
    // A pair's block kept unproved is told apart from inferred ones.
    const bool unproved = is_unproved_pair(origins[i]);
    const bool inferred = origins[i].source == BlockSource::inferred && !unproved;
    while (j + 1 < origins.size() && origins[j + 1].source == origins[i].source &&
           is_unproved_pair(origins[j + 1]) == unproved &&
           (inferred || origins[j + 1].evidence == origins[i].evidence))
      ++j;
    std::string line = concat(i == j ? "Chunk " : "Chunks ", chunk_range(i, j), ": ",
                              unproved ? std::string_view("not proved") : source_words(origins[i].source));
    if (unproved)
      line += concat(" (", std::string_view(origins[i].evidence).substr(UNPROVED_PAIR_EVIDENCE.size()), ")");
    else if (!inferred && !origins[i].evidence.empty())
      line += concat(" (", origins[i].evidence, ")");
    lines.push_back(std::move(line));
    i = j + 1;
  }
  return lines;
}

}  // namespace dadadev
