#include "app.hpp"

#include <chrono>

#include "decryptor_gui.hpp"
#include "win32.hpp"

namespace zavoridurivoz {

namespace {

// How long a run told to stop may take to reach its next safe point.
constexpr std::chrono::seconds kStopGrace{10};

}  // namespace

void main() {
  const ComApartment com;  // for the common dialogs
  // One window for the life of the process. It is never destroyed as an
  // object: a worker that does not stop in time may refer to it until the
  // process ends.
  auto* gui = new DecryptorGUI();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move between the controls.
    if (IsWindow(gui->hwnd()) && IsDialogMessageW(gui->hwnd(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // The window is gone, and a run under way was told to stop when it went.
  // The walk stops at its next buffer and removes its temporary file; the
  // process ends once it has.
  gui->cancel_run();
  (void)gui->wait_for_worker(kStopGrace);
}

}  // namespace zavoridurivoz
