#include "cli_run.hpp"

#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace cli_testing {

namespace fs = std::filesystem;

CliRun run_cli(const std::vector<std::string>& args, const dadadev::cli::Terminal& terminal) {
  std::ostringstream out, err;
  const int status = dadadev::cli::run(args, out, err, terminal);
  return {status, out.str(), err.str()};
}

#ifndef _WIN32
void open_to_all(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::all);
  fs::permissions(folder, fs::perms::all);
}

namespace {

CliRun run_cli_in_child(const std::vector<std::string>& args, bool unprivileged, unsigned seconds) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    if (unprivileged) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
      if (geteuid() == 0) _exit(99);
    }
    if (seconds != 0) alarm(seconds);  // SIGALRM ends a child that hangs
    const CliRun run = run_cli(args);
    const std::string report = run.out + '\0' + run.err;
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t wrote = write(pipe_ends[1], report.data() + done, report.size() - done);
      if (wrote <= 0) _exit(98);
      done += static_cast<std::size_t>(wrote);
    }
    _exit(run.status);
  }
  close(pipe_ends[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const std::size_t split = report.find('\0');
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, report.substr(0, split),
          split == std::string::npos ? "" : report.substr(split + 1)};
}
}  // namespace

CliRun run_cli_unprivileged(const std::vector<std::string>& args) { return run_cli_in_child(args, true, 0); }

CliRun run_cli_within(const std::vector<std::string>& args, unsigned seconds) {
  return run_cli_in_child(args, false, seconds);
}
#endif

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, dadadev::Bytes> snapshot(const fs::path& root) {
  std::map<std::string, dadadev::Bytes> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[testing_support::label(entry.path())] = krelgen::read_file(entry.path());
  return files;
}

}  // namespace cli_testing
