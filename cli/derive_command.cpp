#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/block_origin.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "save_target.hpp"

namespace dadadev::cli {

namespace fs = std::filesystem;

namespace {

struct DeriveOptions {
  std::string cleartext;
  std::string encrypted;
  std::string save;
};

int run_derive(const DeriveOptions& options, std::ostream& out, std::ostream& err) {
  const fs::path cleartext = path_from_utf8(options.cleartext);
  const fs::path encrypted = path_from_utf8(options.encrypted);
  const fs::path save = path_from_utf8(options.save);
  // Checked before the pair is read, and again as the file takes its name.
  const WriteGuard guard{{cleartext, encrypted}, {}, {}};
  if (!options.save.empty()) {
    if (const std::string reason = unsafe_target_reason(save, guard); !reason.empty()) {
      err << "error: " << save_refusal(options.save, reason) << '\n';
      return kExitUsage;
    }
  }

  const KeystreamResult result =
      derive_keystream_from_files(cleartext, encrypted, [&out](std::string_view message) {
        out << message << '\n' << std::flush;
      });
  if (!result.found()) return kExitFailure;

  out << "Krel encrypted file with suffix: " << *result.suffix << '\n';
  out << "Keystream blocks: " << result.keystream->size() << '\n' << std::flush;
  if (!options.save.empty()) {
    try {
      // Every block was proved by this pair; its encrypted file is named as the user typed it.
      save_keystream_file(save, result.known({BlockSource::pair, options.encrypted}), guard);
    } catch (const KeystreamTargetError& error) {
      err << "error: " << save_refusal(options.save, error.reason()) << '\n';
      return kExitUsage;
    } catch (const KeystreamFileError& error) {
      err << "error: " << error.what() << '\n';
      return kExitFailure;
    }
    out << "Keystream saved to: " << options.save << '\n';
  }
  return kExitOk;
}

}  // namespace

Command add_derive_command(CLI::App& app, std::ostream& out, std::ostream& err) {
  auto options = std::make_shared<DeriveOptions>();
  CLI::App* derive = app.add_subcommand(
      "derive",
      "Derive the keystream from a known cleartext file and its encrypted copy, and prove it by\n"
      "decrypting the copy and comparing SHA-1 digests. The suffix Krel appended to file names is\n"
      "taken from the two names.");
  derive->add_option("CLEARTEXT", options->cleartext, "The file whose original content is known")->required();
  derive->add_option("ENCRYPTED", options->encrypted, "Its copy as Krel encrypted it")->required();
  derive->add_option("--save", options->save,
                     "Also write the proved keystream and its suffix to FILE, to decrypt elsewhere later")
      ->type_name("FILE");
  derive->footer(
      "Only regular files are read: a FIFO, a device or a folder is refused at once. --save never writes\n"
      "through a symbolic link, nor over either file of the pair, a file named as an encrypted one, or\n"
      "anything but a regular file; the keystream file is readable by its owner alone.\n"
      "Exit status: 0 keystream proved (and saved), 1 no keystream proved or not saved, 2 wrong usage or\n"
      "a --save FILE refused.");
  return {derive, [options, &out, &err]() { return run_derive(*options, out, err); }};
}

}  // namespace dadadev::cli
