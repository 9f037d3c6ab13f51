// The encryption detector: signature test, size rule, entropy test.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "dadadev/detector.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using testing_support::png_file;
using testing_support::TempDir;

// 512 bytes in which each of `distinct` byte values occurs 512 / distinct times.
Bytes spread(std::size_t distinct) {
  Bytes bytes;
  for (std::size_t i = 0; i < 512; ++i) bytes.push_back(static_cast<std::uint8_t>(i % distinct));
  return bytes;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct DetectorCase {
  const char* name;
  Bytes content;
  std::optional<std::string> expected_extension;
  bool encrypted;
  double threshold = dadadev::DEFAULT_ENTROPY_THRESHOLD;
  std::size_t bytes_to_read = dadadev::DEFAULT_BYTES_TO_READ;
};

void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

class Detector : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(Detector, Judges) {
  const DetectorCase& c = GetParam();
  const TempDir dir;
  const auto file = dir.write("sample.bin", c.content);
  const std::optional<std::string_view> extension =
      c.expected_extension ? std::optional<std::string_view>(*c.expected_extension) : std::nullopt;
  EXPECT_EQ(dadadev::is_encrypted(file, c.threshold, c.bytes_to_read, extension), c.encrypted);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Detector,
    ::testing::Values(
        // The signature of the expected type wins over size and entropy.
        DetectorCase{"PngExpectedPng", png_file(4000), ".png", false},
        DetectorCase{"PngExpectedUpperCase", png_file(4000), ".PNG", false},
        DetectorCase{"ShortPngExpectedPng", png_file(20), ".png", false},
        DetectorCase{"PngExpectedJpg", png_file(4000), ".jpg", true},
        DetectorCase{"PngExpectedEmpty", png_file(4000), "", true},
        DetectorCase{"PngExpectedNothing", png_file(4000), std::nullopt, true},
        DetectorCase{"PngExpectedWithoutDot", png_file(4000), "png", true},
        // Size rule: shorter than the sample counts as encrypted.
        DetectorCase{"Empty", Bytes{}, std::nullopt, true},
        DetectorCase{"EmptyWithExpectation", Bytes{}, ".png", true},
        DetectorCase{"Zeros511", Bytes(511, 0), std::nullopt, true},
        DetectorCase{"Zeros512", Bytes(512, 0), std::nullopt, false},
        // Entropy, strictly above the threshold.
        DetectorCase{"Entropy7Exactly", spread(128), std::nullopt, false},
        DetectorCase{"Entropy8", spread(256), std::nullopt, true},
        DetectorCase{"Entropy8AtThreshold8", spread(256), std::nullopt, false, 8.0},
        DetectorCase{"Entropy7BelowLowerThreshold", spread(128), std::nullopt, true, 6.99},
        DetectorCase{"Random", krelgen::random_bytes(5, 4096), std::nullopt, true},
        DetectorCase{"Text", krelgen::text_bytes(5, 4096), std::nullopt, false},
        DetectorCase{"TextHeadRandomTail", concat(krelgen::text_bytes(5, 512), krelgen::random_bytes(6, 8192)),
                     std::nullopt, false},
        DetectorCase{"ZeroSampleLength", krelgen::random_bytes(5, 100), std::nullopt, false,
                     dadadev::DEFAULT_ENTROPY_THRESHOLD, 0},
        // A sample longer than the signature head: all of it is measured.
        DetectorCase{"SampleBeyondHead", concat(Bytes(4096, 0), krelgen::random_bytes(7, 4096)), ".png", true, 4.0,
                     8192},
        DetectorCase{"SampleShorterThanHeadIgnoresTail", concat(Bytes(512, 0), krelgen::random_bytes(7, 4096)),
                     ".png", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetectorErrors, AMissingFileFailsWithTheSystemsDescription) {
  const TempDir dir;
  for (const std::optional<std::string_view> extension : {std::optional<std::string_view>(".png"),
                                                          std::optional<std::string_view>()}) {
    try {
      (void)dadadev::is_encrypted(dir / "absent.png.Krel", dadadev::DEFAULT_ENTROPY_THRESHOLD,
                                  dadadev::DEFAULT_BYTES_TO_READ, extension);
      ADD_FAILURE() << "a missing file was judged";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
      EXPECT_NE(std::string(error.what()), "");
    }
  }
}

TEST(DetectorErrors, AFolderIsNotJudged) {
  const TempDir dir;
  EXPECT_THROW((void)dadadev::is_encrypted(dir.path()), std::system_error);
}

}  // namespace
