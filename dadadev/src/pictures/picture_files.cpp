#include "picture_files.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "candidate_files.hpp"
#include "input_file.hpp"
#include "xor_kernel.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 3> JPEG_START{0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 8> PNG_START{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

template <std::size_t N>
bool opens_with(ByteView bytes, const std::array<std::uint8_t, N>& magic) {
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

bool PictureFile::followed() const noexcept {
  if (left_out) return false;
  if (kind == PictureKind::jpeg)
    return jpeg.where() == JpegLayout::Where::header || jpeg.where() == JpegLayout::Where::picture_data;
  return png.where() == PngLayout::Where::header || png.where() == PngLayout::Where::picture_data;
}

std::vector<PictureFile> find_pictures(const TreeListing& listing, const NativeString& suffix, ByteView first_cycle,
                                       const CancelToken& cancel) {
  std::vector<PictureFile> pictures;
  Bytes chunk(CHUNK_SIZE);
  list_candidate_files(listing, suffix, [&](const fs::path& directory, const fs::path& name) {
    if (cancel.cancelled()) return false;
    PictureFile file;
    file.path = directory / name;
    try {
      InputFile input(file.path, InputFile::Kind::regular_only);
      file.size = input.size();
      if (file.size <= CHUNK_SIZE) return true;
      const std::size_t got = input.read(chunk);
      if (got != CHUNK_SIZE) return true;  // shrank meanwhile
    } catch (const std::system_error&) {
      return true;  // the walk names files it cannot read
    }
    const std::array<ByteView, 1> cycles{first_cycle};
    decrypt_in_place(std::span(chunk).first(16), 0, cycles);
    if (opens_with(chunk, JPEG_START)) {
      file.kind = PictureKind::jpeg;
    } else if (opens_with(chunk, PNG_START)) {
      file.kind = PictureKind::png;
    } else {
      return true;
    }
    // The rest of the first chunk, now that it is worth decrypting.
    decrypt_in_place(std::span(chunk).subspan(16), 16, cycles);
    file.check = PictureCheck(file.kind);
    learn(file, chunk);
    if (file.followed()) pictures.push_back(std::move(file));
    return true;
  });
  return pictures;
}

Bytes read_encrypted_chunk(const PictureFile& file, std::size_t chunk) {
  const std::uint64_t begin = static_cast<std::uint64_t>(chunk) * CHUNK_SIZE;
  if (begin >= file.size) return {};
  Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, file.size - begin)));
  InputFile input(file.path, InputFile::Kind::regular_only);
  input.seek(begin);
  bytes.resize(input.read(bytes));
  return bytes;
}

void decrypt_in_place(std::span<std::uint8_t> data, std::uint64_t offset, std::span<const ByteView> cycles) {
  while (!data.empty()) {
    const std::size_t chunk = static_cast<std::size_t>(offset / CHUNK_SIZE);
    const std::size_t in_chunk = static_cast<std::size_t>(offset % CHUNK_SIZE);
    const std::size_t n = std::min(data.size(), CHUNK_SIZE - in_chunk);
    if (chunk >= cycles.size() || cycles[chunk].size() < KEYSTREAM_PERIOD)
      throw std::logic_error("decrypt_in_place: no whole cycle for the chunk");
    xor_with_cycle(data.data(), data.data(), n, cycles[chunk].data(), in_chunk % KEYSTREAM_PERIOD);
    data = data.subspan(n);
    offset += n;
  }
}

PlainReader plain_reader(const PictureFile& file, std::vector<ByteView> cycles) {
  const std::uint64_t known_end = std::min<std::uint64_t>(file.size, cycles.size() * std::uint64_t{CHUNK_SIZE});
  auto input = std::make_shared<InputFile>(file.path, InputFile::Kind::regular_only);
  return [input, known_end, cycles = std::move(cycles)](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset >= known_end) return std::size_t{0};
    into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), known_end - offset)));
    input->seek(offset);
    const std::size_t got = input->read(into);
    decrypt_in_place(into.first(got), offset, cycles);
    return got;
  };
}

std::vector<ByteRange> picture_data(const PictureFile& file, std::span<const std::uint8_t> plain) {
  std::vector<ByteRange> picture;
  if (file.kind == PictureKind::jpeg) {
    JpegLayout layout = file.jpeg;
    layout.read(plain, &picture);
  } else {
    PngLayout layout = file.png;
    const std::uint64_t begin = layout.offset();
    const bool in_data = layout.where() == PngLayout::Where::picture_data;
    layout.read(plain);
    // The block layout is what PNG estimates rest on; the whole chunk counts.
    if (in_data || layout.where() == PngLayout::Where::picture_data) picture.push_back({begin, layout.offset()});
  }
  return picture;
}

void learn(PictureFile& file, std::span<const std::uint8_t> plain) {
  const std::uint64_t at = file.kind == PictureKind::jpeg ? file.jpeg.offset() : file.png.offset();
  if (file.kind == PictureKind::jpeg)
    file.jpeg.read(plain);
  else
    file.png.read(plain);
  if (file.check.read(plain, at + plain.size() >= file.size) != PictureCheck::Verdict::clean) file.left_out = true;
}

Bytes read_plain_chunk(const PictureFile& file, std::size_t chunk, std::span<const ByteView> cycles) {
  Bytes plain = read_encrypted_chunk(file, chunk);
  decrypt_in_place(plain, static_cast<std::uint64_t>(chunk) * CHUNK_SIZE, cycles);
  return plain;
}

}  // namespace dadadev::detail
