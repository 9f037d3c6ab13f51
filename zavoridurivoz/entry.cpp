// The program entry: the window on Windows, a refusal on any other host.

#ifdef _WIN32

#include <windows.h>

#include "app.hpp"
#include "decryptor_gui.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  zavoridurivoz::main();
  // The window is closed and its run has stopped. A worker that did not
  // stop in time is not waited for any longer: the process ends here with
  // it, before any cleanup could meet a lock that the worker holds.
  if (zavoridurivoz::any_worker_running()) TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}

#else

#include <sys/utsname.h>

#include <iostream>
#include <string>

int main() {
  struct utsname host {};
  const std::string system = uname(&host) == 0 ? host.sysname : "";
  std::cerr << "Error: This tool is designed for Windows systems only.\n"
            << "Detected OS: " << system << '\n';
  return 1;
}

#endif
