// The administrator notice shown shortly after start-up.

#include "admin.hpp"

#include <atomic>

#include "decryptor_gui.hpp"

namespace zavoridurivoz {

namespace {

std::atomic<AdminProbe> notice_probe{nullptr};

}  // namespace

std::optional<bool> _is_admin() {
  // Looked up at run time: a shell without the function means "cannot tell".
  const HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr) return std::nullopt;
  std::optional<bool> result;
  using IsUserAnAdminFunction = BOOL(WINAPI*)();
  if (const FARPROC found = GetProcAddress(shell, "IsUserAnAdmin"); found != nullptr) {
    // The usual way to call a looked-up function: cast to its real type.
    const auto is_user_an_admin = reinterpret_cast<IsUserAnAdminFunction>(reinterpret_cast<void (*)()>(found));
    result = is_user_an_admin() != FALSE;
  }
  FreeLibrary(shell);
  return result;
}

void set_admin_probe(AdminProbe probe) noexcept { notice_probe.store(probe); }

void DecryptorGUI::_show_admin_notice() {
  const AdminProbe probe = notice_probe.load();
  if ((probe != nullptr ? probe() : _is_admin()) != false) return;
  message_box(L"Krel may have encrypted files under other Windows user profiles, which this tool can only read, "
              L"decrypt, or remove with administrator rights.\n\n"
              L"For best results, close this program and re-run it as Administrator (right-click zavoridurivoz.exe "
              L"and choose \"Run as administrator\").",
              L"Recommended: Run as Administrator", MB_OK | MB_ICONWARNING);
}

}  // namespace zavoridurivoz
