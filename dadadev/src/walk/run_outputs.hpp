#pragma once
// The outputs a run has written, by identity, each with the encrypted file
// it was written for: a later file of the run never replaces one. Kept for
// every output of the run, so kept small: a few tens of bytes an output
// (a million outputs in some tens of MiB), each writer's folder held once
// for the files that follow it there.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "open_folder.hpp"

namespace dadadev::detail {

class AtomicOutputFile;

/// Safe to use from several threads.
class RunOutputs {
 public:
  /// `output`, once in place, was written for `file` (nothing when its
  /// identity is not known).
  void add(const AtomicOutputFile& output, const std::filesystem::path& file);
  /// The entry `identity` holds what this run would write for `file`; a
  /// later add of the same identity takes its place.
  void add(const FileIdentity& identity, const std::filesystem::path& file);
  /// The file whatever name or letter case reaches `identity` was written
  /// for, when this run wrote it.
  [[nodiscard]] std::optional<std::filesystem::path> writer_of(const FileIdentity& identity) const;

  [[nodiscard]] std::size_t size() const;

 private:
  using NativeString = std::filesystem::path::string_type;

  // The writers' folders, in the order met; a folder met again after
  // another is held again (a walk meets each folder once, so seldom).
  struct Folder {
    NativeString path;   ///< up to and with its last separator
    NativeString names;  ///< the writers' names in it, each ended by a NUL
  };
  struct Written {
    FileIdentity identity;
    std::uint32_t folder = 0;
    std::uint32_t name_at = 0;  ///< in the folder's names
  };

  void place(const std::filesystem::path& file, Written& written);
  [[nodiscard]] std::size_t slot_of(const FileIdentity& identity) const;
  void grow();

  mutable std::mutex mutex_;
  std::deque<Written> written_;  // a deque: grows in blocks, never copied whole
  std::vector<Folder> folders_;
  // Open addressing, linear probing: an index into written_ plus one, 0 for
  // a free slot. At most half full; its size a power of two.
  std::vector<std::uint32_t> slots_;
};

}  // namespace dadadev::detail
