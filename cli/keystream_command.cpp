#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "interrupt.hpp"
#include "run_presenter.hpp"
#include "save_target.hpp"
#include "source_options.hpp"

namespace dadadev::cli {

namespace {

struct KeystreamOptions {
  std::string start;
  SourceOptions sources;
  std::string save;
};

class KeystreamBuild {
 public:
  KeystreamBuild(const KeystreamOptions& options, std::ostream& out, std::ostream& err, const Terminal& terminal)
      : options_(options), err_(err), terminal_(terminal), shown_(out, err, terminal) {}

  int run() {
    const std::filesystem::path save = path_from_utf8(options_.save);
    const RecoveryRequest request = request_of(options_.start, options_.sources);
    // Checked before anything is read, and again as the file takes its name.
    const WriteGuard guard = write_guard(request);
    if (!options_.save.empty()) {
      if (const std::string reason = unsafe_target_reason(save, guard); !reason.empty())
        return shown_.refuse(save_refusal(options_.save, reason));
    }
    const RecoveryCheck check = check_recovery(request);
    if (check.refusal) return shown_.refuse(refusal_line(*check.refusal));
    if (const std::string problem = host_problem(options_.sources); !problem.empty()) return shown_.refuse(problem);

    ObtainedKeystream obtained;
    {
      const RunScope scope(terminal_.interruption);
      obtained = obtain_keystream(*check.plan, shown_.log(), shown_.on_progress(), scope.token());
      if (obtained.status == KeystreamStatus::search_failed) shown_.print("Error: " + escape_for_log(obtained.error ? obtained.error->what() : ""));
      shown_.clear_progress();
    }
    if (obtained.interrupted) return shown_.interruption_status();
    if (obtained.status != KeystreamStatus::obtained) return kExitFailure;

    shown_.print("Keystream blocks: " + std::to_string(obtained.keystream.block_count()));
    for (const std::string& line : coverage_lines(obtained.keystream.origins())) shown_.print("  " + line);
    if (options_.save.empty()) return kExitOk;
    try {
      save_keystream_file(save, obtained.keystream, guard);
    } catch (const KeystreamTargetError& error) {
      return shown_.refuse(save_refusal(options_.save, error.reason()));
    } catch (const KeystreamFileError& error) {
      err_ << "error: " << error.what() << '\n';
      return kExitFailure;
    }
    shown_.print("Keystream saved to: " + options_.save);
    return kExitOk;
  }

 private:
  const KeystreamOptions& options_;
  std::ostream& err_;
  const Terminal& terminal_;
  RunPresenter shown_;
};

}  // namespace

Command add_keystream_command(CLI::App& app, std::ostream& out, std::ostream& err, const Terminal& terminal) {
  auto options = std::make_shared<KeystreamOptions>();
  CLI::App* command = app.add_subcommand(
      "keystream",
      "Build the keystream of the infection below START from the sources given, without writing any\n"
      "decrypted file: print which chunks each source covers, and save it with --save to decrypt later\n"
      "with 'dadadev recover START --keystream FILE'.");
  command->add_option("START", options->start, "The folder whose encrypted files the keystream is for")->required();
  const auto finish_sources = add_source_options(*command, options->sources);
  command->add_option("--save", options->save, "Write the keystream, its suffix and each chunk's origin to FILE")
      ->type_name("FILE");
  command->footer(
      "Exit status: 0 keystream built (and saved), 1 no keystream proved or inferred, or not saved,\n"
      "2 wrong usage or refused input, 130/143 interrupted.");
  return {command, [finish_sources, options, &out, &err, &terminal]() {
            if (const std::string missing = finish_sources(); !missing.empty()) {
              err << "error: " << missing << "\nRun with --help for more information.\n";
              return kExitUsage;
            }
            return KeystreamBuild(*options, out, err, terminal).run();
          }};
}

}  // namespace dadadev::cli
