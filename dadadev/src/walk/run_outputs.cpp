#include "run_outputs.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "atomic_output.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ULL;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return value ^ (value >> 31);
}

std::uint64_t hash_of(const FileIdentity& identity) {
  return mix(identity.device ^ mix(identity.index_high ^ mix(identity.index_low)));
}

// Where a path's last name begins: after its last separator.
std::size_t name_start(const fs::path::string_type& path) {
#ifdef _WIN32
  const std::size_t last = path.find_last_of(L"\\/:");
#else
  const std::size_t last = path.find_last_of('/');
#endif
  return last == fs::path::string_type::npos ? 0 : last + 1;
}

constexpr std::size_t kIndexLimit = std::numeric_limits<std::uint32_t>::max() - 1;

}  // namespace

void RunOutputs::add(const AtomicOutputFile& output, const fs::path& file) {
  if (output.identity()) add(*output.identity(), file);
}

void RunOutputs::add(const FileIdentity& identity, const fs::path& file) {
  const std::lock_guard lock(mutex_);
  const std::size_t slot = slots_.empty() ? 0 : slot_of(identity);
  if (!slots_.empty() && slots_[slot] != 0) {
    place(file, written_[slots_[slot] - 1]);
    return;
  }
  // Refused rather than forgotten: an output not remembered could be
  // replaced by a later file of the run.
  if (written_.size() >= kIndexLimit) throw std::length_error("too many outputs in one run to keep track of");
  Written written{identity};
  place(file, written);
  written_.push_back(written);
  if ((written_.size() * 2 > slots_.size())) {
    grow();
  } else {
    slots_[slot] = static_cast<std::uint32_t>(written_.size());
  }
}

std::optional<fs::path> RunOutputs::writer_of(const FileIdentity& identity) const {
  const std::lock_guard lock(mutex_);
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t index = slots_[slot_of(identity)];
  if (index == 0) return std::nullopt;
  const Written& written = written_[index - 1];
  const Folder& folder = folders_[written.folder];
  return fs::path(folder.path + (folder.names.c_str() + written.name_at));
}

std::size_t RunOutputs::size() const {
  const std::lock_guard lock(mutex_);
  return written_.size();
}

void RunOutputs::place(const fs::path& file, Written& written) {
  const fs::path::string_type& whole = file.native();
  const std::size_t cut = name_start(whole);
  const std::basic_string_view<fs::path::value_type> folder(whole.data(), cut);
  if (folders_.empty() || folders_.back().path != folder || folders_.back().names.size() >= kIndexLimit) {
    if (folders_.size() >= kIndexLimit) throw std::length_error("too many output folders in one run to keep track of");
    folders_.push_back({fs::path::string_type(folder), {}});
  }
  Folder& last = folders_.back();
  written.folder = static_cast<std::uint32_t>(folders_.size() - 1);
  written.name_at = static_cast<std::uint32_t>(last.names.size());
  last.names.append(whole, cut);
  last.names.push_back(fs::path::value_type{});
}

std::size_t RunOutputs::slot_of(const FileIdentity& identity) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash_of(identity) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t index = slots_[slot];
    if (index == 0 || written_[index - 1].identity == identity) return slot;
  }
}

void RunOutputs::grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
  for (std::size_t index = 0; index < written_.size(); ++index)
    slots_[slot_of(written_[index].identity)] = static_cast<std::uint32_t>(index + 1);
}

}  // namespace dadadev::detail
