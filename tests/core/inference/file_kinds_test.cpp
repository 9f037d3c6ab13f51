// A file's kind by its name's extension, then by its decrypted leading bytes
// when they name a type.

#include "file_kinds.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "krel_model.hpp"
#include "plaintext_kinds.hpp"

namespace {

using dadadev::Bytes;
using dadadev::detail::FileKind;
using dadadev::detail::kind_by_content;
using dadadev::detail::kind_by_extension;

struct ByName {
  std::string_view extension;
  FileKind kind;
};

class FileKindByExtension : public ::testing::TestWithParam<ByName> {};

TEST_P(FileKindByExtension, NamesProgramsDatabasesAndTexts) {
  EXPECT_EQ(kind_by_extension(GetParam().extension), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Table, FileKindByExtension,
                         ::testing::Values(ByName{".exe", FileKind::zero_padded}, ByName{".dll", FileKind::zero_padded},
                                           ByName{".sqlite", FileKind::zero_padded},
                                           ByName{".pst", FileKind::zero_padded}, ByName{".doc", FileKind::zero_padded},
                                           ByName{".vhdx", FileKind::zero_padded},
                                           ByName{".ttf", FileKind::zero_padded}, ByName{".txt", FileKind::text},
                                           ByName{".csv", FileKind::text}, ByName{".json", FileKind::text},
                                           ByName{".png", FileKind::other}, ByName{".docx", FileKind::other},
                                           ByName{".jpg", FileKind::other}, ByName{"", FileKind::other},
                                           ByName{"exe", FileKind::other}));

struct ByContent {
  std::string_view name;
  std::function<Bytes()> head;
  FileKind by_name;
  FileKind kind;
};
void PrintTo(const ByContent& c, std::ostream* os) { *os << c.name; }

class FileKindByContent : public ::testing::TestWithParam<ByContent> {};

TEST_P(FileKindByContent, TheHeadOverridesTheNameWhenItNamesAType) {
  EXPECT_EQ(kind_by_content(GetParam().head(), GetParam().by_name), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileKindByContent,
    ::testing::Values(
        ByContent{"program_named_as_text", [] { return plaintext::program(1, 64 * 1024); }, FileKind::text,
                  FileKind::zero_padded},
        ByContent{"database_named_otherwise", [] { return plaintext::sqlite_store(2, 64 * 1024); }, FileKind::other,
                  FileKind::zero_padded},
        ByContent{"picture_named_as_program", [] { return plaintext::png_image(3, 32, 32); }, FileKind::zero_padded,
                  FileKind::other},
        ByContent{"text_keeps_its_name", [] { return krelgen::text_bytes(4, 4096); }, FileKind::text, FileKind::text},
        ByContent{"noise_keeps_its_name", [] { return krelgen::random_bytes(5, 4096); }, FileKind::zero_padded,
                  FileKind::zero_padded}),
    [](const ::testing::TestParamInfo<ByContent>& info) { return std::string(info.param.name); });

}  // namespace
