#pragma once
// A tree's folders and the files a run looks for, listed once and shared by
// the steps that read the tree (the reference search, the inference, the
// count, the walk). Compact: each folder keeps its kept names in one string,
// with the size of each, so that a million files take some tens of MiB.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

namespace dadadev::detail {

/// What the listing read of a kept file, in 8 bytes.
struct ListedSize {
  std::uint64_t bytes : 62 = 0;
  std::uint64_t regular : 1 = 0;  ///< a regular file, a link followed: `bytes` is its size
  std::uint64_t plain : 1 = 0;    ///< a regular file and no link (nor on Windows a name surrogate)
};

class TreeListing {
 public:
  using NativeString = std::filesystem::path::string_type;
  static constexpr std::uint32_t kNoParent = UINT32_MAX;

  struct Folder {
    NativeString path;         ///< built on the start as given, as the walk builds it
    std::size_t name_at = 0;   ///< where its own name begins in `path` (the start: 0)
    std::uint32_t parent = kNoParent;
    std::error_code error;     ///< it could not be opened or listed: nothing of it is kept
    NativeString names;        ///< the kept files' names, in listing order, each ended by a NUL
    std::vector<ListedSize> sizes;  ///< one per kept name

    [[nodiscard]] NativeString name() const { return path.substr(name_at); }

    /// Calls `visit(name, size)` for each kept file, in listing order; stops
    /// when it returns false (and returns false then).
    template <class Visit>
    bool each_file(Visit&& visit) const {
      std::size_t at = 0;
      for (const ListedSize& size : sizes) {
        const std::size_t end = names.find(NativeString::value_type{}, at);
        if (!visit(std::basic_string_view<NativeString::value_type>(names.data() + at, end - at), size)) return false;
        at = end + 1;
      }
      return true;
    }
  };

  /// Which names are kept: those `keep` accepts. `ending` is what the caller
  /// filtered on, kept with the listing to tell later whether it serves.
  struct Filter {
    NativeString ending;
    std::function<bool(const NativeString& name)> keep;
  };

  /// Lists the tree below `start` in walk order (tree_walker.hpp: a
  /// folder's files, then its subfolders depth first; links to folders not
  /// entered; each subfolder opened through its parent's handle), keeping
  /// the files `filter` accepts with their sizes, read now. Folders that hold
  /// no kept file, nor below them, and were listed whole are left out.
  /// `each_file`, when given, is called for every file met, kept or not;
  /// returning false stops the listing there (it is then not complete).
  [[nodiscard]] static TreeListing list(const std::filesystem::path& start, Filter filter,
                                        const std::function<bool()>& each_file = {});

  [[nodiscard]] const std::filesystem::path& start() const noexcept { return start_; }
  [[nodiscard]] const NativeString& ending() const noexcept { return ending_; }
  /// In walk order: each folder after its parent, each subtree whole.
  [[nodiscard]] const std::vector<Folder>& folders() const noexcept { return folders_; }
  /// False when `each_file` stopped it.
  [[nodiscard]] bool complete() const noexcept { return complete_; }
  /// Files met, kept or not.
  [[nodiscard]] std::uint64_t files_met() const noexcept { return files_met_; }

  /// Lets go of the kept files of folder `index` (its path and place stay):
  /// a walk that is the listing's last reader gives back each folder's
  /// memory once past it.
  void forget_files(std::size_t index);

 private:
  std::filesystem::path start_;
  NativeString ending_;
  std::vector<Folder> folders_;
  bool complete_ = true;
  std::uint64_t files_met_ = 0;
};

}  // namespace dadadev::detail
