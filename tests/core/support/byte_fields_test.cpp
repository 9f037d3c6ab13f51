// Fields read out of a file's bytes: the byte order of each reader, and the
// one rule at the view's end (bytes past it read as 0, never a byte from
// elsewhere, whatever the offset).

#include "byte_fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

using dadadev::ByteView;
using namespace std::string_view_literals;

constexpr std::array<std::uint8_t, 8> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();

enum class Reader { le16, le32, le64, be16, be32 };

std::uint64_t read(Reader reader, ByteView view, std::uint64_t offset) {
  switch (reader) {
    case Reader::le16: return dadadev::detail::le16(view, offset);
    case Reader::le32: return dadadev::detail::le32(view, offset);
    case Reader::le64: return dadadev::detail::le64(view, offset);
    case Reader::be16: return dadadev::detail::be16(view, offset);
    case Reader::be32: return dadadev::detail::be32(view, offset);
  }
  return 0;
}

struct FieldCase {
  const char* name;
  Reader reader;
  std::size_t view_size;  // the first bytes of kBytes
  std::uint64_t offset;
  std::uint64_t value;
};

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class ByteFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ByteFields, ReadsTheFieldAndZerosPastTheEnd) {
  const FieldCase& c = GetParam();
  EXPECT_EQ(read(c.reader, ByteView(kBytes).first(c.view_size), c.offset), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ByteFields,
    ::testing::Values(
        FieldCase{"Le16", Reader::le16, 8, 0, 0x0201}, FieldCase{"Le16Inside", Reader::le16, 8, 5, 0x0706},
        FieldCase{"Le32", Reader::le32, 8, 1, 0x05040302}, FieldCase{"Le32HighByte", Reader::le32, 8, 4, 0xF8070605},
        FieldCase{"Le64", Reader::le64, 8, 0, 0xF807060504030201}, FieldCase{"Be16", Reader::be16, 8, 6, 0x07F8},
        FieldCase{"Be32", Reader::be32, 8, 2, 0x03040506},
        // Cut short by the end: the bytes inside, zeros for the rest.
        FieldCase{"Le16LastByte", Reader::le16, 8, 7, 0x00F8}, FieldCase{"Le32CutShort", Reader::le32, 8, 6, 0x0000F807},
        FieldCase{"Le64CutShort", Reader::le64, 5, 0, 0x0504030201}, FieldCase{"Be16LastByte", Reader::be16, 8, 7, 0xF800},
        FieldCase{"Be32CutShort", Reader::be32, 3, 1, 0x02030000},
        FieldCase{"ShortViewNotTheArray", Reader::le32, 4, 2, 0x0403},
        // Wholly past the end, however far: nothing wraps round to the start.
        FieldCase{"AtTheEnd", Reader::le32, 8, 8, 0}, FieldCase{"PastTheEnd", Reader::be32, 8, 100, 0},
        FieldCase{"EmptyView", Reader::le64, 0, 0, 0}, FieldCase{"Le16AtTheLastOffset", Reader::le16, 8, kFar, 0},
        FieldCase{"Le64NearTheLastOffset", Reader::le64, 8, kFar - 3, 0},
        FieldCase{"Be32NearTheLastOffset", Reader::be32, 8, kFar - 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FitCase {
  const char* name;
  std::size_t view_size;
  std::uint64_t offset;
  std::uint64_t length;
  bool fits;
};

void PrintTo(const FitCase& c, std::ostream* out) { *out << c.name; }

class Fits : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fits, SaysWhetherTheBytesLieInside) {
  const FitCase& c = GetParam();
  EXPECT_EQ(dadadev::detail::fits(ByteView(kBytes).first(c.view_size), c.offset, c.length), c.fits);
}

INSTANTIATE_TEST_SUITE_P(Ranges, Fits,
                         ::testing::Values(FitCase{"Whole", 8, 0, 8, true}, FitCase{"Tail", 8, 6, 2, true},
                                           FitCase{"OneTooMany", 8, 6, 3, false},
                                           FitCase{"EmptyAtTheEnd", 8, 8, 0, true},
                                           FitCase{"EmptyPastTheEnd", 8, 9, 0, false},
                                           FitCase{"LengthThatWouldOverflow", 8, 4, kFar, false},
                                           FitCase{"OffsetThatWouldOverflow", 8, kFar, 2, false},
                                           FitCase{"EmptyView", 0, 0, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HoldsAt, FindsMagicOnlyWhollyInside) {
  const std::array<std::uint8_t, 6> pe{'M', 'Z', 'P', 'E', 0, 0};
  EXPECT_TRUE(dadadev::detail::holds_at(pe, 0, "MZ"sv));
  EXPECT_TRUE(dadadev::detail::holds_at(pe, 2, "PE\0\0"sv));
  // The bytes after the NULs are part of the magic: a short view is no match.
  EXPECT_FALSE(dadadev::detail::holds_at(ByteView(pe).first(5), 2, "PE\0\0"sv));
  EXPECT_FALSE(dadadev::detail::holds_at(pe, 2, "PE\0\1"sv));
  EXPECT_FALSE(dadadev::detail::holds_at(pe, 1, "MZ"sv));
  EXPECT_FALSE(dadadev::detail::holds_at(pe, kFar, "M"sv));
  EXPECT_TRUE(dadadev::detail::holds_at(pe, 6, ""sv));
}

}  // namespace
