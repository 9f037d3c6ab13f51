#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/walk.hpp"
#include "progress_line.hpp"

namespace dadadev::cli {

namespace fs = std::filesystem;

namespace {

struct RecoverOptions {
  std::string start;
  std::vector<std::string> pair;
  std::string keystream_file;
  bool builtin = false;
  std::string windows_root;
  bool yes = false;
};

constexpr std::string_view kQuestion = "Do you acknowledge the risks and wish to proceed with decryption?";

bool names_regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The disclaimer must be accepted before anything is read or written.
bool consented(const RecoverOptions& options, std::ostream& err, const Terminal& terminal) {
  if (options.yes) return true;
  if (!terminal.in_is_terminal || terminal.in == nullptr) {
    err << "error: the disclaimer below must be accepted before a recovery, and there is no terminal to ask on;\n"
           "read it and run again with --yes to accept it.\n"
        << disclaimer;
    return false;
  }
  err << "Disclaimer:" << disclaimer << '\n' << kQuestion << " [y/N] " << std::flush;
  std::string answer;
  std::getline(*terminal.in, answer);
  const std::string_view word = trim(answer);
  if (word == "y" || word == "Y" || word == "yes" || word == "Yes" || word == "YES") return true;
  err << "Not accepted: nothing was done.\n";
  return false;
}

class Recovery {
 public:
  Recovery(const RecoverOptions& options, std::ostream& out, std::ostream& err, const Terminal& terminal)
      : options_(options), out_(out), err_(err), terminal_(terminal) {}

  int run() {
    // Inputs are checked in the order the desktop program checks them.
    const std::string_view start_text = trim(options_.start);
    if (start_text.empty()) return refuse("Please provide a start path");
    start_path_ = start_path_from_text(start_text);
    std::error_code ignored;
    if (!fs::is_directory(start_path_, ignored))
      return refuse("Start path must be an existing directory: " + std::string(start_text));

    std::optional<SavedKeystream> saved;
    if (options_.builtin) {
#ifndef _WIN32
      // The catalogue's paths are Windows paths: here they only exist below
      // a mounted copy of the machine's system drive.
      if (options_.windows_root.empty())
        return refuse("--builtin on this system needs --windows-root DIR: the folder that holds a copy of the "
                      "infected machine's C: drive (for example /mnt/c)");
#endif
      if (!options_.windows_root.empty()) {
        const std::string root_text(trim(options_.windows_root));
        windows_root_ = start_path_from_text(root_text);
        if (root_text.empty() || !fs::is_directory(windows_root_, ignored))
          return refuse("Windows root must be an existing directory: " + root_text);
      }
    } else if (!options_.pair.empty()) {
      cleartext_ = std::string(trim(options_.pair[0]));
      encrypted_ = std::string(trim(options_.pair[1]));
      if (cleartext_.empty() || encrypted_.empty())
        return refuse("Please provide both a cleartext file and its matching encrypted file.");
      if (!names_regular_file(path_from_utf8(cleartext_))) return refuse("Invalid cleartext file: File not found: " + cleartext_);
      if (!names_regular_file(path_from_utf8(encrypted_))) return refuse("Invalid encrypted file: File not found: " + encrypted_);
    } else {
      const std::string keystream_text(trim(options_.keystream_file));
      if (!names_regular_file(path_from_utf8(keystream_text)))
        return refuse("Invalid keystream file: File not found: " + keystream_text);
      try {
        saved = load_keystream_file(path_from_utf8(keystream_text));
      } catch (const KeystreamFileError& error) {
        return refuse(error.what());
      }
    }
    if (!consented(options_, err_, terminal_)) return kExitUsage;

    print("Starting decryption at: " + std::string(start_text));
    KeystreamResult result;
    if (options_.builtin) {
      print("Trying to derive keystream from known cleartexts...");
      std::optional<KeystreamResult> found = search_catalogue();
      if (!found) return kExitFailure;
      result = std::move(*found);
    } else if (saved) {
      print("Loaded keystream file: " + std::string(trim(options_.keystream_file)));
      result.keystream = std::move(saved->keystream);
      result.suffix = std::move(saved->suffix);
    } else {
      print("Trying to derive keystream from custom pair:\n  cleartext: " + cleartext_ + "\n  encrypted: " + encrypted_);
      result = derive_keystream_from_files(path_from_utf8(cleartext_), path_from_utf8(encrypted_), log());
    }
    if (result.suffix && !result.suffix->empty()) print("Krel encrypted file with suffix: " + *result.suffix);
    if (!result.keystream || result.keystream->empty()) {
      if (options_.builtin) {
        for (const std::string& line : not_found_report(KNOW_CLEARTEXTS, windows_root_)) print(line);
        print("No keystream generated. Aborting.");
      } else {
        print("No keystream generated from the provided cleartext/encrypted pair. Aborting.");
      }
      return kExitFailure;
    }

    print("Keystream found (len=" + std::to_string(result.keystream->size()) + "). Walking path...");
    WalkOptions walk;
    walk.suffix = *result.suffix;
    if (terminal_.err_is_terminal) {
      progress_.emplace(err_, count_encrypted_files(start_path_, walk.suffix));
      walk.on_progress = [this](const WalkProgress& progress) { progress_->update(progress); };
    }
    const WalkSummary summary = walk_and_decrypt(start_path_, *result.keystream, log(), walk);
    print("Finished. Processed " + std::to_string(summary.processed) + " files.");
    print("Summary: " + std::to_string(summary.fully_decrypted) + " fully decrypted, " +
          std::to_string(summary.partially_decrypted) + " partially decrypted, " +
          std::to_string(summary.copied_as_cleartext) + " copied as already cleartext, " +
          std::to_string(summary.failed) + " failed.");
    return kExitOk;
  }

 private:
  // The built-in search; nullopt when it ended in a failure (already told).
  std::optional<KeystreamResult> search_catalogue() {
    std::optional<KeystreamResult> result;
    try {
      result = get_keystream_and_suffix(KNOW_CLEARTEXTS, log(), windows_root_);
    } catch (const std::system_error& error) {
      if (error.code() == std::errc::permission_denied)
        print(std::string("Permission error: ") + error.what());
      else
        print(std::string("Error: ") + error.what());
    }
    // Said once, after every search: entries without content were not tried.
    const std::string note = missing_content_note(KNOW_CLEARTEXTS);
    if (!note.empty()) print(note);
    return result;
  }

  int refuse(const std::string& why) {
    err_ << "error: " << why << '\n';
    return kExitUsage;
  }

  // One message per line: a message of three lines gives three lines.
  void print(std::string_view message) {
    if (progress_) progress_->clear();
    out_ << message << '\n' << std::flush;
  }

  LogCallback log() {
    return [this](std::string_view message) { print(message); };
  }

  const RecoverOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  const Terminal& terminal_;
  fs::path start_path_;
  fs::path windows_root_;
  std::string cleartext_, encrypted_;
  std::optional<ProgressLine> progress_;
};

}  // namespace

Command add_recover_command(CLI::App& app, std::ostream& out, std::ostream& err, const Terminal& terminal) {
  auto options = std::make_shared<RecoverOptions>();
  CLI::App* recover = app.add_subcommand(
      "recover",
      "Decrypt every encrypted file below START. Each file whose name ends with the suffix (any letter\n"
      "case) gets a decrypted copy beside it under the name without the suffix; a file the keystream\n"
      "covers only in part is written as NAME.partial-decrypted, and a file that does not look encrypted\n"
      "is also copied unchanged as STEM.already_cleartext.EXT. Encrypted files are never changed.");
  recover->add_option("START", options->start, "The folder to walk")->required();
  CLI::Option* pair =
      recover
          ->add_option("--pair", options->pair,
                       "Derive the keystream from two files: a known cleartext and its encrypted copy, in that order")
          ->expected(2)
          ->type_name("FILE");
  CLI::Option* keystream =
      recover->add_option("--keystream", options->keystream_file, "Use a keystream saved by 'dadadev derive --save'")
          ->type_name("FILE");
  CLI::Option* builtin = recover->add_flag(
      "--builtin", options->builtin,
      "Find the keystream from the encrypted copies of stock Windows files this build carries (see 'dadadev "
      "catalogue'), at their places below C:\\ or below --windows-root");
  CLI::Option* windows_root =
      recover
          ->add_option("--windows-root", options->windows_root,
                       "The folder that stands for C:\\ of the infected machine (a mounted copy of its system "
                       "drive, e.g. /mnt/c or E:\\); default: C:\\ itself, on Windows only")
          ->type_name("DIR");
  windows_root->needs(builtin);
  pair->excludes(keystream);
  builtin->excludes(pair);
  builtin->excludes(keystream);
  recover->add_flag("--yes", options->yes, "Accept the disclaimer without being asked (required without a terminal)");
  recover->footer("Give exactly one of --pair CLEARTEXT ENCRYPTED, --keystream FILE and --builtin.\n"
                  "Exit status: 0 the walk completed, 1 no keystream was obtained (or the search was refused\n"
                  "access), 2 input refused (a missing folder or file, a damaged keystream file, the disclaimer\n"
                  "not accepted, wrong usage).\n"
                  "\nDisclaimer:" + std::string(disclaimer));
  return {recover, [recover, pair, keystream, builtin, options, &out, &err, &terminal]() {
            if (pair->count() == 0 && keystream->count() == 0 && builtin->count() == 0) {
              err << "error: give one of --pair CLEARTEXT ENCRYPTED, --keystream FILE and --builtin\n"
                  << "Run with --help for more information.\n";
              return kExitUsage;
            }
            (void)recover;
            return Recovery(*options, out, err, terminal).run();
          }};
}

}  // namespace dadadev::cli
