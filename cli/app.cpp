#include "app.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>

#include "dadadev/metadata.hpp"
#include "command.hpp"
#include "run_presenter.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace dadadev::cli {

#ifndef _WIN32
void hold_standard_streams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, the lower ones being open.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held != fd && held >= 0) ::close(held);
  }
}
#endif

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Terminal& terminal) {
  CLI::App app("Recovers files encrypted by the Krel ransomware: derives the keystream of an infection from a\n"
               "known cleartext and its encrypted copy, proves it, and writes decrypted copies beside the\n"
               "encrypted files of a folder tree. Encrypted files are only ever read.",
               "dadadev");
  app.set_version_flag("--version", "dadadev " + std::string(version), "Print the version and exit");
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 success, 1 the work could not be done (no keystream proved, a file could not be\n"
      "read or written), 2 a wrong command line or refused input; recover also uses 3 (some files\n"
      "failed), 130 and 143 (interrupted): see 'dadadev recover --help'.\n"
      "Run 'dadadev COMMAND --help' for the options of a command.");

  const Command commands[] = {add_derive_command(app, out, err), add_detect_command(app, out, err),
                              add_recover_command(app, out, err, terminal), add_keystream_command(app, out, err, terminal),
                              add_catalogue_command(app, out)};

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    return status == 0 ? kExitOk : kExitUsage;
  }
  try {
    for (const Command& command : commands)
      if (command.parser->parsed()) {
        const int status = command.run();
        // Whatever the command, output that did not reach its file is a
        // failure, said where it can still be read.
        errno = 0;
        out.flush();
        if (!out) throw LogUnwritable(errno);
        return status;
      }
    return kExitUsage;
  } catch (const std::exception& error) {
    err << "error: " << error.what() << '\n';
    return kExitFailure;
  }
}

}  // namespace dadadev::cli
