// Building the main window, laying it out and routing its events.

#include <windows.h>
// windows.h first: commctrl.h relies on its types.
#include <commctrl.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <system_error>

#include "dadadev/metadata.hpp"
#include "decryptor_gui.hpp"
#include "window_internal.hpp"

namespace zavoridurivoz {

using namespace detail;

namespace {

constexpr wchar_t kWindowClass[] = L"KrelDecryptorWindow";
constexpr int kClientWidth = 900;
constexpr int kClientHeight = 600;
constexpr int kEntryChars = 80;
constexpr int kHeaderLines = 12;
// The progress bar counts in thousandths.
constexpr int kProgressSteps = 1000;

std::wstring header() {
  return widen("Krel ransomware decryptor\nMade by: " + std::string(dadadev::made_by) + "\n\nDisclaimer:" +
               std::string(dadadev::disclaimer));
}

// Text measures of the window's font.
struct TextMeasure {
  explicit TextMeasure(HWND window, HFONT font) : window_(window), dc_(GetDC(window)) {
    previous_ = SelectObject(dc_, font);
    GetTextMetricsW(dc_, &metrics_);
  }
  ~TextMeasure() {
    SelectObject(dc_, previous_);
    ReleaseDC(window_, dc_);
  }
  TextMeasure(const TextMeasure&) = delete;
  TextMeasure& operator=(const TextMeasure&) = delete;

  [[nodiscard]] int line_height() const noexcept { return metrics_.tmHeight; }
  [[nodiscard]] int width(const std::wstring& text) const {
    SIZE size{};
    GetTextExtentPoint32W(dc_, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
  }

 private:
  HWND window_;
  HDC dc_;
  HGDIOBJ previous_ = nullptr;
  TEXTMETRICW metrics_{};
};

void place(HWND control, int x, int y, int width, int height) {
  SetWindowPos(control, nullptr, x, y, std::max(width, 0), std::max(height, 0), SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

void RadioChoice::set(const std::wstring& value) {
  value_ = value;
  for (const Button& entry : buttons_)
    SendMessageW(entry.button, BM_SETCHECK, entry.value == value ? BST_CHECKED : BST_UNCHECKED, 0);
}

DecryptorGUI::DecryptorGUI() : ui_thread_(GetCurrentThreadId()) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  WNDCLASSEXW window_class{};
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  window_class.lpszClassName = kWindowClass;
  // The program's icon (resource 1) when the module carries one.
  window_class.hIcon = LoadIconW(this_module(), MAKEINTRESOURCEW(1));
  register_class(window_class);

  const std::wstring title = L"Krel ransomware decryptor " + widen(dadadev::version);
  create(WS_EX_CONTROLPARENT, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
         kClientWidth, kClientHeight, nullptr, nullptr);
  if (hwnd() == nullptr)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateWindowExW");

  // 900 by 600 of client area, in this monitor's pixels.
  RECT frame{0, 0, scale(kClientWidth), scale(kClientHeight)};
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT, dpi());
  SetWindowPos(hwnd(), nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  create_controls();
  SetWindowTextW(header_text, with_crlf(header()).c_str());
  start_path_var.set(L"C:\\");
  keystream_source_var.set(L"builtin");
  cleartext_path_var.set(L"");
  encrypted_path_var.set(L"");
  keystream_file_var.set(L"");
  reference_folder_var.set(L"");
  _on_keystream_source_change();
  SendMessageW(infer_check, BM_SETCHECK, BST_UNCHECKED, 0);
  output_target_var.set(L"beside");
  output_folder_var.set(L"");
  _on_output_target_change();
  SendMessageW(progress_bar, PBM_SETRANGE32, 0, kProgressSteps);
  show_running(false);
  _worker_thread.reset();
  apply_fonts();
  layout();
  ShowWindow(hwnd(), SW_SHOWNORMAL);
  UpdateWindow(hwnd());
  SetTimer(hwnd(), kAdminNoticeTimer, kAdminNoticeDelayMs, nullptr);
}

DecryptorGUI::~DecryptorGUI() { destroy(); }

void DecryptorGUI::create_controls() {
  const HINSTANCE module = this_module();
  const auto make = [&](const wchar_t* class_name, const wchar_t* text, DWORD style, int id, DWORD ex_style = 0) {
    return CreateWindowExW(ex_style, class_name, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, hwnd(),
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module, nullptr);
  };
  constexpr DWORD kEntryStyle = WS_TABSTOP | ES_AUTOHSCROLL;
  constexpr DWORD kTextStyle = WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL;

  // Creation order is the tab order.
  controls_.info_frame = make(WC_BUTTONW, L"Info", BS_GROUPBOX, -1);
  header_text = make(WC_EDITW, L"", kTextStyle, kHeaderText, WS_EX_CLIENTEDGE);

  controls_.start_label = make(WC_STATICW, L"Start path:", SS_LEFT, -1);
  start_entry = make(WC_EDITW, L"", kEntryStyle | WS_GROUP, kStartEntry, WS_EX_CLIENTEDGE);
  controls_.start_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kStartBrowse);
  controls_.builtin_radio = make(WC_BUTTONW, L"Use built-in known plaintexts (Windows)",
                                 WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, kBuiltinRadio);
  controls_.custom_radio =
      make(WC_BUTTONW, L"Use a custom cleartext/encrypted file pair", BS_AUTORADIOBUTTON, kCustomRadio);
  controls_.cleartext_label = make(WC_STATICW, L"Cleartext file:", SS_LEFT | WS_GROUP, -1);
  cleartext_entry = make(WC_EDITW, L"", kEntryStyle, kCleartextEntry, WS_EX_CLIENTEDGE);
  cleartext_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kCleartextBrowse);
  controls_.encrypted_label = make(WC_STATICW, L"Encrypted file:", SS_LEFT, -1);
  encrypted_entry = make(WC_EDITW, L"", kEntryStyle, kEncryptedEntry, WS_EX_CLIENTEDGE);
  encrypted_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kEncryptedBrowse);
  controls_.keystream_file_radio =
      make(WC_BUTTONW, L"Use a saved keystream file", WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, kKeystreamFileRadio);
  controls_.keystream_file_label = make(WC_STATICW, L"Keystream file:", SS_LEFT | WS_GROUP, -1);
  keystream_file_entry = make(WC_EDITW, L"", kEntryStyle, kKeystreamFileEntry, WS_EX_CLIENTEDGE);
  keystream_file_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kKeystreamFileBrowse);
  controls_.reference_radio = make(WC_BUTTONW, L"Search a folder of known files (backup or clean copy)",
                                   WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, kReferenceRadio);
  controls_.reference_label = make(WC_STATICW, L"Known files:", SS_LEFT | WS_GROUP, -1);
  reference_folder_entry = make(WC_EDITW, L"", kEntryStyle, kReferenceEntry, WS_EX_CLIENTEDGE);
  reference_folder_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kReferenceBrowse);

  infer_check = make(WC_BUTTONW, L"Also infer the keystream from the encrypted files",
                     WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, kInferCheck);
  controls_.beside_radio = make(WC_BUTTONW, L"Write recovered files beside the encrypted ones",
                                WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, kBesideRadio);
  controls_.output_folder_radio =
      make(WC_BUTTONW, L"Write recovered files into folder:", BS_AUTORADIOBUTTON, kOutputFolderRadio);
  output_folder_entry = make(WC_EDITW, L"", kEntryStyle | WS_GROUP, kOutputFolderEntry, WS_EX_CLIENTEDGE);
  output_folder_browse_button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, kOutputFolderBrowse);
  start_button = make(WC_BUTTONW, L"Start Decryption", WS_TABSTOP | BS_PUSHBUTTON, kStartButton);
  progress_bar = make(PROGRESS_CLASSW, L"", PBS_SMOOTH, kProgressBar);
  progress_text = make(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kProgressText);

  controls_.log_frame = make(WC_BUTTONW, L"Log", BS_GROUPBOX | WS_GROUP, -1);
  save_report_button = make(WC_BUTTONW, L"Save Report...", WS_TABSTOP | BS_PUSHBUTTON, kSaveReport);
  controls_.save_log_button = make(WC_BUTTONW, L"Save Log...", WS_TABSTOP | BS_PUSHBUTTON, kSaveLog);
  log_view_ = std::make_unique<LogView>(hwnd(), kLogPane);
  log = log_view_->hwnd();

  start_path_var.bind(start_entry);
  keystream_source_var.bind({{L"builtin", controls_.builtin_radio},
                             {L"custom", controls_.custom_radio},
                             {L"keystream", controls_.keystream_file_radio},
                             {L"reference", controls_.reference_radio}});
  cleartext_path_var.bind(cleartext_entry);
  encrypted_path_var.bind(encrypted_entry);
  keystream_file_var.bind(keystream_file_entry);
  reference_folder_var.bind(reference_folder_entry);
  output_target_var.bind({{L"beside", controls_.beside_radio}, {L"folder", controls_.output_folder_radio}});
  output_folder_var.bind(output_folder_entry);
}

// The system's message font at the window's DPI, on every control.
void DecryptorGUI::apply_fonts() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi())) {
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    const HDC screen = GetDC(nullptr);
    const int system_dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi()), system_dpi);
  }
  Font font(CreateFontIndirectW(&metrics.lfMessageFont));
  if (font.get() == nullptr) return;
  for (HWND child = GetWindow(hwnd(), GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
  font_ = std::move(font);
}

void DecryptorGUI::layout() {
  RECT client{};
  GetClientRect(hwnd(), &client);
  const int width = client.right;
  const int height = client.bottom;
  const TextMeasure text(hwnd(), font_.get());
  const int line = text.line_height();
  const int edge = GetSystemMetricsForDpi(SM_CYEDGE, dpi());
  const int m2 = scale(2), m6 = scale(6), m8 = scale(8), m10 = scale(10);

  const int entry_height = line + scale(7);
  const int button_height = line + scale(9);
  const auto button_width = [&](const wchar_t* caption) {
    return std::max(text.width(caption) + scale(24), scale(75));
  };
  const int radio_extra = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi()) + scale(8);
  const int radio_height = std::max(line, GetSystemMetricsForDpi(SM_CYMENUCHECK, dpi())) + scale(4);
  // A frame's content starts below its caption.
  const int caption = line;

  // 1. "Info": full width, its natural height.
  const int info_x = m8, info_y = m8, info_width = width - 2 * m8;
  const int header_height = kHeaderLines * line + 2 * edge + scale(4);
  const int info_height = caption + m6 + header_height + m6;
  place(controls_.info_frame, info_x, info_y, info_width, info_height);
  place(header_text, info_x + m6, info_y + caption + m6, info_width - 2 * m6, header_height);

  // 2. The control grid at the left of a plain frame: the start path and
  // the keystream sources with their fields; to their right the inference
  // box, the output choice and the start button; under both the progress.
  // Every width is natural (the window's design width bounds the entries),
  // so the grid stays put when the window is resized.
  const int grid_x = m8;
  const int grid_y = info_y + info_height + m2 + m2;
  const int column0 = std::max({text.width(L"Start path:"), text.width(L"Cleartext file:"),
                                text.width(L"Encrypted file:"), text.width(L"Keystream file:"),
                                text.width(L"Known files:")}) + scale(2);
  const int column2 = button_width(L"Browse...");
  const int side_width =
      std::max({text.width(L"Also infer the keystream from the encrypted files") + radio_extra,
                text.width(L"Write recovered files beside the encrypted ones") + radio_extra,
                text.width(L"Write recovered files into folder:") + radio_extra, button_width(L"Start Decryption")});
  const int side_gap = scale(12);
  const int entry_room = scale(kClientWidth) - 2 * m8 - column0 - column2 - side_gap - side_width - 2 * m6;
  const int entry_width = std::min(kEntryChars * text.width(L"0") + 2 * edge + scale(4), entry_room);
  const int column1 =
      std::max({m6 + entry_width + m6, text.width(L"Use built-in known plaintexts (Windows)") + radio_extra,
                text.width(L"Use a custom cleartext/encrypted file pair") + radio_extra,
                text.width(L"Use a saved keystream file") + radio_extra,
                text.width(L"Search a folder of known files (backup or clean copy)") + radio_extra});
  const int x1 = grid_x + column0;
  const int x2 = x1 + column1;
  const int row_height = std::max({line, entry_height, button_height});
  const int entry_x = x1 + (column1 - entry_width) / 2;

  int y = grid_y;
  const auto file_row = [&](HWND label, HWND entry, HWND button) {
    place(label, grid_x, y + (row_height - line) / 2, column0, line);
    place(entry, entry_x, y + (row_height - entry_height) / 2, entry_width, entry_height);
    place(button, x2, y + (row_height - button_height) / 2, column2, button_height);
    y += row_height;
  };
  const auto radio_row = [&](HWND radio) {
    place(radio, x1, y, column1, radio_height);
    y += radio_height;
  };
  file_row(controls_.start_label, start_entry, controls_.start_browse_button);
  y += m10;
  const int sources_y = y;
  radio_row(controls_.builtin_radio);
  radio_row(controls_.custom_radio);
  file_row(controls_.cleartext_label, cleartext_entry, cleartext_browse_button);
  file_row(controls_.encrypted_label, encrypted_entry, encrypted_browse_button);
  radio_row(controls_.keystream_file_radio);
  file_row(controls_.keystream_file_label, keystream_file_entry, keystream_file_browse_button);
  radio_row(controls_.reference_radio);
  file_row(controls_.reference_label, reference_folder_entry, reference_folder_browse_button);
  const int sources_bottom = y;

  // The side column, level with the sources.
  const int side_x = x2 + column2 + side_gap;
  y = sources_y;
  place(infer_check, side_x, y, side_width, radio_height);
  y += radio_height + m10;
  place(controls_.beside_radio, side_x, y, side_width, radio_height);
  y += radio_height;
  place(controls_.output_folder_radio, side_x, y, side_width, radio_height);
  y += radio_height;
  const int side_browse_x = side_x + side_width - column2;
  place(output_folder_entry, side_x, y + (row_height - entry_height) / 2, side_browse_x - m6 - side_x, entry_height);
  place(output_folder_browse_button, side_browse_x, y + (row_height - button_height) / 2, column2, button_height);
  y += row_height + m6 + m6;
  place(start_button, side_x, y, button_width(L"Start Decryption"), button_height);
  y += button_height;

  // The progress under the sources, its text beside the bar.
  y = std::max(y, sources_bottom) + m6;
  const int bar_height = std::max(line, scale(15));
  place(progress_bar, x1 + m6, y + (row_height - bar_height) / 2, entry_width, bar_height);
  place(progress_text, side_x, y + (row_height - line) / 2, side_width, line);
  y += row_height;

  // 3. "Log": everything that is left.
  const int log_x = m8, log_y = y + m2 + m2, log_width = width - 2 * m8;
  const int log_height = std::max(height - m8 - log_y, 0);
  place(controls_.log_frame, log_x, log_y, log_width, log_height);
  const int save_width = button_width(L"Save Log...");
  const int report_width = button_width(L"Save Report...");
  const int toolbar_y = log_y + caption + m6;
  place(controls_.save_log_button, log_x + log_width - m6 - save_width, toolbar_y, save_width, button_height);
  place(save_report_button, log_x + log_width - m6 - save_width - m6 - report_width, toolbar_y, report_width,
        button_height);
  const int pane_y = toolbar_y + button_height + m6;
  place(log, log_x + m6, pane_y, log_width - 2 * m6, log_y + log_height - m6 - pane_y);
}

LRESULT DecryptorGUI::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunOnUiThread:
      (*reinterpret_cast<const std::function<void()>*>(lparam))();
      return 0;
    case WM_COMMAND:
      on_command(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_SIZE:
      if (font_.get() != nullptr) layout();
      return 0;
    case WM_TIMER:
      if (wparam == kAdminNoticeTimer) {
        KillTimer(hwnd(), kAdminNoticeTimer);
        _show_admin_notice();
        return 0;
      }
      if (wparam == kProgressTimer) {
        show_progress();
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC: {
      // The header is read-only, yet it reads like a document, not like a
      // disabled field.
      if (reinterpret_cast<HWND>(lparam) == header_text) {
        const auto dc = reinterpret_cast<HDC>(wparam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    }
    case WM_DPICHANGED: {
      apply_fonts();
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd(), nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      return 0;
    }
    case WM_DESTROY:
      // Closing the window stops a run under way at its next safe point:
      // no partial file is left behind (app.cpp waits for it).
      cancel_run();
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd(), message, wparam, lparam);
}

void DecryptorGUI::on_command(int id, int code) {
  if (code != BN_CLICKED) return;
  switch (id) {
    case kStartBrowse:
      browse();
      break;
    case kBuiltinRadio:
      keystream_source_var.set(L"builtin");
      _on_keystream_source_change();
      break;
    case kCustomRadio:
      keystream_source_var.set(L"custom");
      _on_keystream_source_change();
      break;
    case kKeystreamFileRadio:
      keystream_source_var.set(L"keystream");
      _on_keystream_source_change();
      break;
    case kReferenceRadio:
      keystream_source_var.set(L"reference");
      _on_keystream_source_change();
      break;
    case kCleartextBrowse:
      browse_cleartext();
      break;
    case kEncryptedBrowse:
      browse_encrypted();
      break;
    case kKeystreamFileBrowse:
      browse_keystream_file();
      break;
    case kReferenceBrowse:
      browse_reference_folder();
      break;
    case kBesideRadio:
      output_target_var.set(L"beside");
      _on_output_target_change();
      break;
    case kOutputFolderRadio:
      output_target_var.set(L"folder");
      _on_output_target_change();
      break;
    case kOutputFolderBrowse:
      browse_output_folder();
      break;
    case kStartButton:
      if (run_going_)
        on_cancel();
      else
        on_start();
      break;
    case kSaveLog:
      save_log();
      break;
    case kSaveReport:
      save_report();
      break;
    default:
      break;
  }
}

// Each source's fields are enabled only while it is chosen.
void DecryptorGUI::_on_keystream_source_change() {
  const std::wstring& source = keystream_source_var.get();
  const auto enable = [](std::initializer_list<HWND> widgets, bool on) {
    for (HWND widget : widgets) EnableWindow(widget, on ? TRUE : FALSE);
  };
  enable({cleartext_entry, cleartext_browse_button, encrypted_entry, encrypted_browse_button}, source == L"custom");
  enable({keystream_file_entry, keystream_file_browse_button}, source == L"keystream");
  enable({reference_folder_entry, reference_folder_browse_button}, source == L"reference");
}

void DecryptorGUI::_on_output_target_change() {
  const BOOL enable = output_target_var.get() == L"folder" ? TRUE : FALSE;
  for (HWND widget : {output_folder_entry, output_folder_browse_button}) EnableWindow(widget, enable);
}

}  // namespace zavoridurivoz
