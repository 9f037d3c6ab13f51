// "Save Report...": the last run's report, JSON Lines as the library writes
// it (docs/report-format.md), kept in memory since the run.

#include "decryptor_gui.hpp"
#include "dialogs.hpp"
#include "log_pane.hpp"

namespace zavoridurivoz {

void DecryptorGUI::save_report() {
  // The button is enabled only once a run has walked the tree.
  if (report_text_.empty()) return;
  const std::optional<std::wstring> path = choose_save_file(hwnd(), report_save_dialog());
  if (!path) return;
  if (const std::optional<std::wstring> error = write_bytes_file(*path, report_text_, last_run_guard_)) {
    message_box(L"Could not save report: " + *error, L"Save failed", MB_OK | MB_ICONERROR);
    return;
  }
  message_box(L"Report saved to:\n" + *path, L"Report saved", MB_OK | MB_ICONINFORMATION);
}

}  // namespace zavoridurivoz
