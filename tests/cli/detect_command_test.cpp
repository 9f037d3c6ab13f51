// `dadadev detect`, driven in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app.hpp"
#include "cli_run.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using testing_support::label;
using testing_support::TempDir;

// The head of a PNG picture (signature and IHDR with its CRC), then random bytes.
dadadev::Bytes png_like(std::size_t body) {
  dadadev::Bytes png = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,    0,    13,   'I', 'H', 'D',
                        'R',  0,    0,    1,    0xC0, 0,    0,    1,    0xC0, 8,    6,    0,    0,   0};
  // CRC-32 of "IHDR" and its 13 data bytes.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < png.size(); ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  const dadadev::Bytes rest = krelgen::random_bytes(3, body);
  png.insert(png.end(), rest.begin(), rest.end());
  return png;
}

using cli_testing::CliRun;

CliRun detect(std::vector<std::string> args) {
  args.insert(args.begin(), "detect");
  return cli_testing::run_cli(args);
}

TEST(DetectCommand, JudgesEachFileInOrderAndGoesOnAfterAnError) {
  const TempDir dir;
  const auto renamed_png = label(dir.write("photo.png.Krel", png_like(3000)));
  const auto encrypted_png = label(dir.write("holiday.png.KREL", krelgen::random_bytes(8, 3000)));
  const auto missing = label(dir / "gone.doc.Krel");
  const auto text = label(dir.write("notes.txt", krelgen::text_bytes(2, 3000)));
  // Not ending in .krel: no signature test, so the PNG's random body decides.
  const auto other_suffix = label(dir.write("scan.png.Krelx", png_like(3000)));

  const CliRun run = detect({renamed_png, encrypted_png, missing, text, other_suffix});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "cleartext: " + renamed_png + "\nencrypted: " + encrypted_png + "\ncleartext: " + text +
                         "\nencrypted: " + other_suffix + "\n");
  EXPECT_THAT(run.err, ::testing::StartsWith("error: " + missing + ": "));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST(DetectCommand, ExpectAppliesToEveryFile) {
  const TempDir dir;
  const auto png = label(dir.write("picture.dat", png_like(3000)));
  const auto png_named_krel = label(dir.write("picture.jpg.Krel", png_like(3000)));
  EXPECT_EQ(detect({"--expect", ".PNG", png, png_named_krel}).out,
            "cleartext: " + png + "\ncleartext: " + png_named_krel + "\n");
  EXPECT_EQ(detect({png_named_krel}).out, "encrypted: " + png_named_krel + "\n")
      << "judged as a .jpg by its name, the PNG head proves nothing";
}

TEST(DetectCommand, NoFileIsAUsageError) {
  const CliRun run = detect({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err, "");
}

}  // namespace
