#pragma once
// The folders below a walk's output folder, made as the files that go in
// them come.

#include <filesystem>
#include <functional>

#include "open_folder.hpp"

namespace dadadev::detail {

class OutputFolders {
 public:
  explicit OutputFolders(const std::filesystem::path& root) : root_(root) {}

  /// Makes the folders of `relative` below the output folder, one by one,
  /// and returns the last, held open. Each is made and opened through its
  /// parent's handle, never through a link: a folder swapped for a link later
  /// is never gone through, as the folder stays open for its files. Anything
  /// but a folder on the way (a link above all) throws runtime_error naming
  /// it; a folder that cannot be made or opened, system_error.
  /// `before_making(path)` is called before each folder below the output
  /// folder is made or opened (an output of a file in flight may be about to
  /// take its name).
  [[nodiscard]] FolderRef make(const std::filesystem::path& relative,
                               const std::function<void(const std::filesystem::path&)>& before_making);

 private:
  const std::filesystem::path& root_;
  FolderRef open_root_;  ///< the output folder, once opened
};

}  // namespace dadadev::detail
