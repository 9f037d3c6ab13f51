#pragma once
// What the window's source files share, and nothing outside them.

#include <windows.h>

namespace zavoridurivoz::detail {

/// Sent to the main window to run a std::function<void()> (LPARAM) on the
/// UI thread; the sender waits until it has run.
inline constexpr UINT kRunOnUiThread = WM_APP + 1;

/// The one-shot timer of the admin notice.
inline constexpr UINT_PTR kAdminNoticeTimer = 1;
inline constexpr UINT kAdminNoticeDelayMs = 100;

enum ControlId : int {
  kStartBrowse = 101,
  kBuiltinRadio,
  kCustomRadio,
  kCleartextBrowse,
  kEncryptedBrowse,
  kStartButton,
  kSaveLog,
  kStartEntry,
  kCleartextEntry,
  kEncryptedEntry,
  kHeaderText,
  kLogPane,
  kKeystreamFileRadio,
  kKeystreamFileEntry,
  kKeystreamFileBrowse,
  kReferenceRadio,
  kReferenceEntry,
  kReferenceBrowse,
  kInferCheck,
  kBesideRadio,
  kOutputFolderRadio,
  kOutputFolderEntry,
  kOutputFolderBrowse,
  kProgressBar,
  kProgressText,
  kSaveReport,
};

/// The timer that shows the worker's progress while a run goes.
inline constexpr UINT_PTR kProgressTimer = 2;
inline constexpr UINT kProgressIntervalMs = 200;

}  // namespace zavoridurivoz::detail
