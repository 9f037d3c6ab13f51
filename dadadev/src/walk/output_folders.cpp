#include "output_folders.hpp"

#include <stdexcept>
#include <system_error>

#include "dadadev/path_text.hpp"
#include "text.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

FolderRef OutputFolders::make(const fs::path& relative, const std::function<void(const fs::path&)>& before_making) {
  fs::path folder = root_;
  if (!open_root_) {
    try {
      open_root_ = OpenFolder::open(folder);
    } catch (const std::system_error& error) {
      throw std::system_error(error.code(), concat("cannot open the output folder ", path_to_utf8(folder)));
    }
  }
  FolderRef open = open_root_;
  for (const fs::path& part : relative) {
    if (part == ".") continue;
    folder /= part;
    before_making(folder);
    try {
      open = OpenFolder::make_in(open, part.native());
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::too_many_symbolic_link_levels || error.code() == std::errc::not_a_directory)
        throw std::runtime_error(
            concat(path_to_utf8(folder), " is a link or a file, not a folder: no output is written through it"));
      throw std::system_error(error.code(), concat("cannot make the output folder ", path_to_utf8(folder)));
    }
  }
  return open;
}

}  // namespace dadadev::detail
