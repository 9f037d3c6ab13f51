// The JPEG fixtures other tests build on: libjpeg reads back what they
// claim, the same seed gives the same bytes, and the options land in the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <jpeglib.h>

#include "jpeg_fixture.hpp"

namespace {

using krelgen::JpegFixture;
using krelgen::make_jpeg;

struct Header {
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  bool progressive = false;
  unsigned restart_interval = 0;
};

// Reads the header with libjpeg's own file-less defaults; fails the test on a
// libjpeg error (which would exit the process).
Header header_of(const dadadev::Bytes& jpeg) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);  // the restart interval is read with the scan header
  Header h{cinfo.image_width, cinfo.image_height, cinfo.num_components, cinfo.progressive_mode != 0,
           cinfo.restart_interval};
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return h;
}

// Markers before the end of the image (the bytes after it are random).
std::size_t count_markers(const dadadev::Bytes& jpeg, std::uint8_t low, std::uint8_t high) {
  std::size_t count = 0;
  const std::size_t end = krelgen::jpeg_image_end(jpeg);
  for (std::size_t k = 0; k + 1 < end; ++k) {
    if (jpeg[k] == 0xFF && jpeg[k + 1] >= low && jpeg[k + 1] <= high) ++count;
  }
  return count;
}

TEST(JpegFixture, SameSeedSameBytesAndAnotherSeedOthers) {
  const JpegFixture a{.width = 320, .height = 240, .seed = 7};
  JpegFixture b = a;
  b.seed = 8;
  EXPECT_EQ(make_jpeg(a), make_jpeg(a));
  EXPECT_NE(make_jpeg(a), make_jpeg(b));
}

TEST(JpegFixture, PhotoSizedPictureIsDenseAndQuick) {
  const auto start = std::chrono::steady_clock::now();
  const dadadev::Bytes jpeg = make_jpeg({.width = 2000, .height = 1500, .seed = 3});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(jpeg.size(), 1'000'000U);
  EXPECT_LE(jpeg.size(), 3'000'000U);
  EXPECT_LT(seconds, 1.0);  // 0.1 s measured; generous for a loaded machine
}

TEST(JpegFixture, OptionsShowInTheFile) {
  const dadadev::Bytes plain = make_jpeg({.width = 256, .height = 128});
  const Header h = header_of(plain);
  EXPECT_EQ(h.width, 256U);
  EXPECT_EQ(h.height, 128U);
  EXPECT_EQ(h.components, 3);
  EXPECT_FALSE(h.progressive);
  EXPECT_EQ(h.restart_interval, 0U);
  EXPECT_EQ(count_markers(plain, 0xD0, 0xD7), 0U);
  EXPECT_EQ(krelgen::jpeg_scans(plain).size(), 1U);
  EXPECT_EQ(krelgen::jpeg_image_end(plain), plain.size());

  EXPECT_TRUE(header_of(make_jpeg({.width = 256, .height = 128, .progressive = true})).progressive);
  EXPECT_GT(krelgen::jpeg_scans(make_jpeg({.width = 256, .height = 128, .progressive = true})).size(), 5U);
  EXPECT_EQ(header_of(make_jpeg({.width = 256, .height = 128, .grayscale = true})).components, 1);

  // 4:2:0 MCUs are 16x16: 16 x 8 of them, a marker after every 4 but the last.
  const dadadev::Bytes restarts = make_jpeg({.width = 256, .height = 128, .restart_interval = 4});
  EXPECT_EQ(header_of(restarts).restart_interval, 4U);
  EXPECT_EQ(count_markers(restarts, 0xD0, 0xD7), 128U / 4 - 1);
  const dadadev::Bytes rows = make_jpeg({.width = 256, .height = 128, .restart_rows = 2});
  EXPECT_EQ(header_of(rows).restart_interval, 32U);
}

TEST(JpegFixture, MetadataFillsApp1SegmentsAndTrailingBytesFollowTheEnd) {
  const dadadev::Bytes base = make_jpeg({.width = 256, .height = 128});
  const dadadev::Bytes rich = make_jpeg({.width = 256, .height = 128, .metadata_bytes = 150'000, .trailing_bytes = 777});
  // Three segments (65533 + 65533 + 18934 bytes) of a 4-byte head each.
  EXPECT_EQ(rich.size(), base.size() + 150'000 + 3 * 4 + 777);
  EXPECT_EQ(count_markers(rich, 0xE1, 0xE1), 3U);
  EXPECT_EQ(krelgen::jpeg_image_end(rich), rich.size() - 777);
  EXPECT_EQ(krelgen::jpeg_scans(rich).front().begin, krelgen::jpeg_scans(base).front().begin + 150'000 + 3 * 4);
  EXPECT_EQ(header_of(rich).width, 256U);
}

TEST(JpegFixture, ExifThumbnailIsAWholeJpegInsideTheFirstSegment) {
  const dadadev::Bytes jpeg = make_jpeg({.width = 256, .height = 128, .metadata_bytes = 100, .exif_thumbnail = true});
  ASSERT_GT(jpeg.size(), 30U);
  EXPECT_EQ(jpeg[2], 0xFF);
  EXPECT_EQ(jpeg[3], 0xE1);  // APP1 right after the start, no JFIF segment
  const std::size_t segment_end = 4 + ((std::size_t{jpeg[4]} << 8) | jpeg[5]);
  EXPECT_EQ(std::string(jpeg.begin() + 6, jpeg.begin() + 10), "Exif");
  // The thumbnail named by the second directory (offsets from the TIFF header).
  const std::size_t tiff = 12;
  auto le32 = [&](std::size_t at) {
    return std::size_t{jpeg[at]} | std::size_t{jpeg[at + 1]} << 8 | std::size_t{jpeg[at + 2]} << 16 |
           std::size_t{jpeg[at + 3]} << 24;
  };
  const std::size_t ifd1 = tiff + le32(tiff + 10);
  const std::size_t thumbnail = tiff + le32(ifd1 + 2 + 12 + 8);
  const std::size_t thumbnail_size = le32(ifd1 + 2 + 24 + 8);
  ASSERT_EQ(thumbnail + thumbnail_size, segment_end);
  EXPECT_EQ(jpeg[thumbnail], 0xFF);
  EXPECT_EQ(jpeg[thumbnail + 1], 0xD8);
  EXPECT_EQ(jpeg[segment_end - 2], 0xFF);
  EXPECT_EQ(jpeg[segment_end - 1], 0xD9);
  EXPECT_EQ(header_of(jpeg).width, 256U);
  EXPECT_GT(krelgen::jpeg_scans(jpeg).front().begin, segment_end);
}

TEST(JpegFixture, RefusedOptionsThrow) {
  EXPECT_THROW((void)make_jpeg({.width = 0, .height = 10}), std::runtime_error);
  EXPECT_THROW((void)make_jpeg({.width = 70'000, .height = 10}), std::runtime_error);
}

}  // namespace
