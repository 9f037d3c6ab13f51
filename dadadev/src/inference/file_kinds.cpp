#include "file_kinds.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "file_signatures.hpp"

namespace dadadev::detail {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kZeroPaddedExtensions[] = {
    // programs and libraries
    ".exe"sv, ".dll"sv, ".sys"sv, ".drv"sv, ".ocx"sv, ".cpl"sv, ".scr"sv, ".efi"sv, ".mui"sv, ".ax"sv,
    ".winmd"sv, ".pyd"sv, ".node"sv, ".so"sv, ".o"sv, ".ko"sv, ".elf"sv, ".dylib"sv, ".bundle"sv, ".lib"sv,
    ".a"sv, ".wasm"sv, ".dex"sv,
    // databases and mail stores
    ".db"sv, ".sqlite"sv, ".sqlite3"sv, ".db3"sv, ".s3db"sv, ".sl3"sv, ".mdb"sv, ".accdb"sv, ".edb"sv,
    ".pst"sv, ".ost"sv, ".hve"sv, ".evtx"sv,
    // compound documents and installers
    ".doc"sv, ".xls"sv, ".ppt"sv, ".msi"sv, ".msp"sv, ".msg"sv, ".pub"sv, ".vsd"sv,
    // disk images
    ".vhd"sv, ".avhd"sv, ".vhdx"sv, ".avhdx"sv, ".vmdk"sv, ".qcow2"sv, ".qcow"sv, ".vdi"sv,
    // fonts
    ".ttf"sv, ".otf"sv, ".ttc"sv,
};

constexpr std::string_view kTextExtensions[] = {
    ".txt"sv, ".csv"sv, ".tsv"sv, ".log"sv, ".md"sv, ".rst"sv, ".ini"sv, ".cfg"sv, ".conf"sv, ".json"sv,
    ".xml"sv, ".html"sv, ".htm"sv, ".css"sv, ".js"sv, ".c"sv, ".h"sv, ".cpp"sv, ".hpp"sv, ".py"sv,
    ".sh"sv, ".yml"sv, ".yaml"sv, ".sql"sv, ".tex"sv,
};

bool zero_padded_extension(std::string_view extension) {
  return std::find(std::begin(kZeroPaddedExtensions), std::end(kZeroPaddedExtensions), extension) !=
         std::end(kZeroPaddedExtensions);
}

}  // namespace

FileKind kind_by_extension(std::string_view extension) {
  if (zero_padded_extension(extension)) return FileKind::zero_padded;
  if (std::find(std::begin(kTextExtensions), std::end(kTextExtensions), extension) != std::end(kTextExtensions))
    return FileKind::text;
  return FileKind::other;
}

FileKind kind_by_content(ByteView decrypted_head, FileKind by_name) {
  const std::vector<std::string_view> types = candidate_extensions(decrypted_head);
  if (types.empty()) return by_name;  // the head names no type: the name stands
  for (const std::string_view extension : types)
    if (zero_padded_extension(extension)) return FileKind::zero_padded;
  return FileKind::other;
}

}  // namespace dadadev::detail
