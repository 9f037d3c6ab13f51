#pragma once
// Magic numbers and fixed values of the formats that several parts of the
// library read: the detector's signature table, the checksummed structures
// and the paged formats the inference knows. Each is written once, here.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dadadev::detail::magic {

using namespace std::string_view_literals;

// ZIP records, each opened by its signature.
inline constexpr std::string_view kZipLocalHeader = "PK\x03\x04"sv;
inline constexpr std::string_view kZipCentralHeader = "PK\x01\x02"sv;
inline constexpr std::string_view kZipDescriptor = "PK\x07\x08"sv;

inline constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n"sv;
/// A gzip member's first bytes: its magic and the deflate method.
inline constexpr std::string_view kGzipDeflate = "\x1F\x8B\x08"sv;

/// A Windows program's DOS header, and the PE header its e_lfanew names.
inline constexpr std::string_view kMz = "MZ"sv;
inline constexpr std::string_view kPe = "PE\0\0"sv;
/// The optional header's magic: 32-bit and 64-bit images.
inline constexpr std::uint32_t kPe32 = 0x10B;
inline constexpr std::uint32_t kPe32Plus = 0x20B;

inline constexpr std::string_view kSqlite = "SQLite format 3\0"sv;
/// An ESE database's signature, at offset 4, and the file format version
/// (at offset 8) of the databases the detector and the page checks know.
inline constexpr std::string_view kEse = "\xEF\xCD\xAB\x89"sv;
inline constexpr std::size_t kEseSignatureOffset = 4;
inline constexpr std::uint32_t kEseFormatVersion = 0x620;

inline constexpr std::string_view kCompoundFile = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;
/// A compound file's largest regular sector number; those above are
/// markers (free, end of a chain, a table's own sector).
inline constexpr std::uint32_t kMaxSector = 0xFFFFFFFA;

inline constexpr std::string_view kRegistryHive = "regf"sv;
inline constexpr std::string_view kEventLog = "ElfFile\0"sv;
inline constexpr std::string_view kMailStore = "!BDN"sv;

}  // namespace dadadev::detail::magic
