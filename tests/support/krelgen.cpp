// Makes Krel-model test data: cleartexts and their encrypted copies.
// For tests, the demonstration and benchmarks; not installed for users.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <algorithm>
#include <cmath>
#include <string>

#include "jpeg_fixture.hpp"
#include "krel_model.hpp"
#include "plaintext_kinds.hpp"

namespace {

std::filesystem::path from_utf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A photo of about `size` bytes (3 MB when not given), 4:3, at quality 90;
// the seed also picks its layout: baseline, progressive or with restart
// markers, and some with an Exif thumbnail and a large metadata block.
krelgen::JpegFixture photo_of(std::uint64_t seed, std::size_t size) {
  constexpr double bytes_per_pixel = 0.47;  // measured for these pictures at quality 90
  const double pixels = static_cast<double>(size == 0 ? 3'000'000 : size) / bytes_per_pixel;
  krelgen::JpegFixture photo;
  photo.width = std::max(16U, static_cast<unsigned>(std::sqrt(pixels * 4.0 / 3.0)));
  photo.height = std::max(16U, static_cast<unsigned>(pixels / photo.width));
  photo.seed = seed;
  photo.progressive = seed % 3 == 1;
  photo.restart_rows = seed % 3 == 2 ? 1 : 0;
  photo.metadata_bytes = seed % 2 == 0 ? 30'000 + seed % 7 * 10'000 : 2'000;
  photo.exif_thumbnail = seed % 2 == 0;
  return photo;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes test data for the Krel recovery tool: cleartexts and Krel-model encrypted copies.", "krelgen");
  app.require_subcommand(1);
  std::uint64_t seed = 1;
  std::size_t size = 0;
  std::string input, output;

  CLI::App* encrypt = app.add_subcommand("encrypt", "Encrypt INPUT into OUTPUT with the infection of --seed");
  encrypt->add_option("--seed", seed, "The infection: one keystream per seed")->required();
  encrypt->add_option("INPUT", input)->required();
  encrypt->add_option("OUTPUT", output)->required();

  CLI::App* random = app.add_subcommand("random", "Write --size bytes of high-entropy data to OUTPUT");
  CLI::App* text = app.add_subcommand("text", "Write --size bytes of readable text to OUTPUT");
  for (CLI::App* maker : {random, text}) {
    maker->add_option("--seed", seed, "Seed of the content")->required();
    maker->add_option("--size", size, "Size in bytes")->required();
    maker->add_option("OUTPUT", output)->required();
  }
  // Plaintext shaped like real files, for trees to infer the keystream from.
  CLI::App* make = app.add_subcommand("make", "Write a file shaped like KIND to OUTPUT");
  std::string kind;
  make->add_option("KIND", kind, "program, library, database, png, jpeg, docx, gzip, log, csv")
      ->required()
      ->check(CLI::IsMember({"program", "library", "database", "png", "jpeg", "docx", "gzip", "log", "csv"}));
  make->add_option("--seed", seed, "Seed of the content")->required();
  make->add_option("--size", size, "About this many bytes (program, library, database, jpeg, docx, gzip, log, csv)");
  make->add_option("OUTPUT", output)->required();
  CLI11_PARSE(app, argc, argv);

  try {
    if (*make) {
      dadadev::Bytes bytes;
      if (kind == "program" || kind == "library") {
        plaintext::ProgramShape shape;
        shape.format = kind == "program" ? plaintext::Executable::pe : plaintext::Executable::elf;
        bytes = plaintext::program(seed, size, shape);
      } else if (kind == "database") {
        bytes = plaintext::sqlite_database(seed, std::max<std::size_t>(1, size / 4096));
      } else if (kind == "png") {
        bytes = plaintext::png_image(seed, 64 + static_cast<std::uint32_t>(seed % 64), 48);
      } else if (kind == "jpeg") {
        bytes = krelgen::make_jpeg(photo_of(seed, size));
      } else if (kind == "docx") {
        bytes = plaintext::zip_document(seed, size);
      } else if (kind == "gzip") {
        bytes = plaintext::gzip_text(seed, size);
      } else if (kind == "log") {
        bytes = plaintext::log_text(seed, size);
      } else {
        bytes = plaintext::csv_numbers(seed, size);
      }
      krelgen::write_file(from_utf8(output), bytes);
    } else if (*encrypt) {
      krelgen::KrelModel(seed).encrypt_file(from_utf8(input), from_utf8(output));
    } else {
      const dadadev::Bytes bytes = *random ? krelgen::random_bytes(seed, size) : krelgen::text_bytes(seed, size);
      krelgen::write_file(from_utf8(output), bytes);
    }
  } catch (const std::exception& error) {
    std::cerr << "krelgen: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
