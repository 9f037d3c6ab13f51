#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/ascii.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/path_text.hpp"

namespace dadadev::cli {

namespace fs = std::filesystem;

namespace {

struct DetectOptions {
  std::optional<std::string> expect;
  std::vector<std::string> files;
};

bool ends_with_krel(const std::string& name) { return ends_with_ascii_nocase(name, std::string_view(".krel")); }

// Without --expect: a name ending in ".krel" is judged by the extension its
// decrypted copy would get, as a recovery would; other files without the
// signature test.
std::optional<std::string> expected_extension(const fs::path& file) {
  const std::string name = path_to_utf8(file.filename());
  if (!ends_with_krel(name)) return std::nullopt;
  return path_to_utf8(path_from_utf8(name.substr(0, name.size() - 5)).extension());
}

int run_detect(const DetectOptions& options, std::ostream& out, std::ostream& err) {
  int status = kExitOk;
  for (const std::string& text : options.files) {
    const fs::path file = path_from_utf8(text);
    try {
      const std::optional<std::string> extension = options.expect ? options.expect : expected_extension(file);
      const bool encrypted = is_encrypted(file, DEFAULT_ENTROPY_THRESHOLD, DEFAULT_BYTES_TO_READ,
                                          extension ? std::optional<std::string_view>(*extension) : std::nullopt);
      out << (encrypted ? "encrypted: " : "cleartext: ") << escape_for_log(text) << '\n' << std::flush;
    } catch (const std::system_error& error) {
      err << "error: " << escape_for_log(text) << ": " << escape_for_log(error.what()) << '\n' << std::flush;
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace

Command add_detect_command(CLI::App& app, std::ostream& out, std::ostream& err) {
  auto options = std::make_shared<DetectOptions>();
  CLI::App* detect = app.add_subcommand(
      "detect",
      "Tell for each FILE whether it looks encrypted: a file whose head still forms a valid signature of\n"
      "its expected type is cleartext; otherwise a file under 512 bytes, or one whose first 512 bytes\n"
      "have an entropy above 7 bits per byte, is encrypted. Prints 'encrypted: FILE' or 'cleartext: FILE'.");
  detect
      ->add_option("--expect", options->expect,
                   "The extension the files' cleartext would have, dot included (e.g. .png). Without it, a\n"
                   "name ending in .krel (any case) is judged with the extension of the name without those\n"
                   "five characters, and other files without the signature test")
      ->type_name("EXT");
  detect->add_option("FILE", options->files, "The files to judge, in order")->required();
  detect->footer("Exit status: 0 every file judged, 1 some file could not be read (see standard error), 2 wrong usage.");
  return {detect, [options, &out, &err]() { return run_detect(*options, out, err); }};
}

}  // namespace dadadev::cli
