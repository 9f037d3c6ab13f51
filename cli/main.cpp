// Entry of the command-line program: arguments in UTF-8 on every host.

#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "interrupt.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

namespace {

std::string to_utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  return result;
}

// The console shows our UTF-8 output as such while we run.
class Utf8Console {
 public:
  Utf8Console() : previous_(GetConsoleOutputCP()) { SetConsoleOutputCP(CP_UTF8); }
  ~Utf8Console() {
    if (previous_ != 0) SetConsoleOutputCP(previous_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT previous_;
};

}  // namespace

int main() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  const Utf8Console console;
  // Static: a console control handler may still use it while main returns.
  static dadadev::cli::Interruption interruption;
  const dadadev::cli::InterruptHandlers handlers(interruption);
  dadadev::cli::Terminal terminal;
  terminal.in = &std::cin;
  terminal.in_is_terminal = _isatty(_fileno(stdin)) != 0;
  terminal.err_is_terminal = _isatty(_fileno(stderr)) != 0;
  terminal.out_is_terminal = _isatty(_fileno(stdout)) != 0;
  terminal.interruption = &interruption;
  return dadadev::cli::run(args, std::cout, std::cerr, terminal);
}

#else

#include <unistd.h>

#include <csignal>

int main(int argc, char** argv) {
  // A reader that went away (a closed pipe) is a log that cannot be written:
  // said on standard error, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  dadadev::cli::hold_standard_streams();
  static dadadev::cli::Interruption interruption;
  const dadadev::cli::InterruptHandlers handlers(interruption);
  dadadev::cli::Terminal terminal;
  terminal.in = &std::cin;
  terminal.in_is_terminal = isatty(STDIN_FILENO) != 0;
  terminal.err_is_terminal = isatty(STDERR_FILENO) != 0;
  terminal.out_is_terminal = isatty(STDOUT_FILENO) != 0;
  terminal.interruption = &interruption;
  return dadadev::cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, terminal);
}

#endif
