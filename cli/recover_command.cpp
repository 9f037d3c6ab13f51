#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "command.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "interrupt.hpp"
#include "run_presenter.hpp"
#include "source_options.hpp"

namespace dadadev::cli {

namespace {

struct RecoverOptions {
  std::string start;
  SourceOptions sources;
  std::string output;
  std::string report;
  bool skip_existing = false;
  bool yes = false;
};

constexpr std::string_view kQuestion = "Do you acknowledge the risks and wish to proceed with decryption?";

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
      : options_(options), err_(err), terminal_(terminal), shown_(out, err, terminal) {}

  int run() {
    RecoveryRequest request = request_of(options_.start, options_.sources);
    request.output = options_.output;
    request.report = options_.report;
    request.skip_existing = options_.skip_existing;
    const RecoveryCheck check = check_recovery(request);
    if (check.refusal) return shown_.refuse(refusal_line(*check.refusal));
    if (const std::string problem = host_problem(options_.sources); !problem.empty()) return shown_.refuse(problem);
    if (!consented(options_, err_, terminal_)) return kExitUsage;

    RecoveryOutcome outcome;
    {
      const RunScope scope(terminal_.interruption);
      outcome = run_recovery(*check.plan, shown_.log(), shown_.on_progress(), scope.token());
      if (outcome.keystream == KeystreamStatus::search_failed) shown_.print("Error: " + escape_for_log(outcome.error ? outcome.error->what() : ""));
      shown_.clear_progress();
    }

    if (outcome.interrupted) return shown_.interruption_status();
    if (!outcome.keystream_obtained()) return kExitFailure;
    if (outcome.outputs_refused) return kExitUsage;
    if (outcome.summary.failed > 0 || outcome.report_failed) return kExitSomeFailed;
    return kExitOk;
  }

 private:
  const RecoverOptions& options_;
  std::ostream& err_;
  const Terminal& terminal_;
  RunPresenter shown_;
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
  const auto finish_sources = add_source_options(*recover, options->sources);
  recover->add_option("--output", options->output,
                      "Write every output below DIR, at the encrypted file's path relative to START, instead of\n"
                      "beside it (folders are made as needed); START is then only read, so a read-only copy of a\n"
                      "disk will do. DIR must not hold START nor lie inside it")
      ->option_text("DIR");
  recover->add_option("--report", options->report,
                      "Write a report of every file handled to FILE as it goes: JSON Lines, one record per file\n"
                      "(outcome, outputs, bytes covered and inferred, whether the decrypted head fits the type its\n"
                      "name says), then a summary record; see docs/report-format.md")
      ->option_text("FILE");
  recover->add_flag("--skip-existing", options->skip_existing,
                    "Do not decrypt again a file whose complete output already exists with its size (a rerun after\n"
                    "an interruption); .partial-decrypted outputs are made again");
  recover->add_flag("--yes", options->yes, "Accept the disclaimer without being asked (required without a terminal)");
  recover->footer("Give at least one source: --pair CLEARTEXT ENCRYPTED, --keystream FILE, --reference DIR (each\n"
                  "repeatable), --builtin, --infer. Sources are merged; one that disagrees with the first is left\n"
                  "out.\n"
                  "Ctrl+C (SIGINT) or SIGTERM stops the run at the next safe point: the file in hand is given\n"
                  "up and its temporary file removed, and the log says where the walk stopped. A second one\n"
                  "ends the program at once, which may leave a temporary file (.dadadev-*.tmp) behind where\n"
                  "the file system cannot make unnamed files.\n"
                  "Exit status:\n"
                  "    0  every encrypted file found got its outputs\n"
                  "    1  no keystream was obtained (or the search was refused access), or the log could not be\n"
                  "       written (said on standard error)\n"
                  "    2  input refused (a missing folder or file, a damaged keystream file, an output folder\n"
                  "       or report that cannot be made), the disclaimer not accepted, or wrong usage\n"
                  "    3  the walk completed, but some files failed (\"Error processing ...\") or the report\n"
                  "       could not be written whole\n"
                  "  130  interrupted by Ctrl+C (SIGINT)\n"
                  "  143  interrupted by SIGTERM; on Windows by Ctrl+Break or by closing the console\n"
                  "\nDisclaimer:" + std::string(disclaimer));
  return {recover, [finish_sources, options, &out, &err, &terminal]() {
            if (const std::string missing = finish_sources(); !missing.empty()) {
              err << "error: " << missing << "\nRun with --help for more information.\n";
              return kExitUsage;
            }
            return Recovery(*options, out, err, terminal).run();
          }};
}

}  // namespace dadadev::cli
