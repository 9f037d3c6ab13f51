#include "app.hpp"

#include "decryptor_gui.hpp"
#include "win32.hpp"

namespace zavoridurivoz {

void main() {
  const ComApartment com;  // for the common dialogs
  // One window for the life of the process. It is never destroyed as an
  // object: a worker still running when the window closes may refer to it
  // until the process ends.
  auto* gui = new DecryptorGUI();
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move between the controls.
    if (IsWindow(gui->hwnd()) && IsDialogMessageW(gui->hwnd(), &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace zavoridurivoz
