#include "log_view.hpp"

#include <windowsx.h>

#include <algorithm>

namespace zavoridurivoz {

namespace {

constexpr wchar_t kClass[] = L"KrelLogView";
constexpr UINT_PTR kRefreshTimer = 1;

}  // namespace

LogView::LogView(HWND parent, int id) {
  WNDCLASSEXW window_class{};
  window_class.style = CS_DBLCLKS;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kClass;
  register_class(window_class);
  measure_ = CreateCompatibleDC(nullptr);
  create(WS_EX_CLIENTEDGE, kClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL, 0, 0, 10, 10, parent,
         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)));
  set_font(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
}

LogView::~LogView() {
  destroy();
  DeleteDC(measure_);
}

int LogView::padding() const noexcept { return scale(3); }

std::size_t LogView::visible_rows() const noexcept {
  RECT client{};
  GetClientRect(hwnd(), &client);
  return static_cast<std::size_t>(std::max<LONG>((client.bottom - padding()) / line_height_, 1));
}

std::size_t LogView::max_top() const noexcept {
  const std::size_t visible = visible_rows();
  return rows_.size() > visible ? rows_.size() - visible : 0;
}

void LogView::append(std::wstring_view text, bool clear) {
  const std::lock_guard lock(arrived_mutex_);
  if (clear) {
    arrived_.clear();
    clear_arrived_ = true;
  }
  arrived_.append(text);
  // Once the window is gone there is nothing to show; a null handle would
  // post to the calling thread instead.
  if (!arrival_notified_) {
    arrival_notified_ = true;
    if (const HWND window = hwnd(); window != nullptr) PostMessageW(window, kTextArrived, 0, 0);
  }
}

std::wstring LogView::text() const {
  const std::lock_guard lock(arrived_mutex_);
  return (clear_arrived_ ? std::wstring() : text_) + arrived_;
}

void LogView::take_arrived() {
  std::wstring arrived;
  bool clear = false;
  {
    const std::lock_guard lock(arrived_mutex_);
    arrived.swap(arrived_);
    std::swap(clear, clear_arrived_);
    arrival_notified_ = false;
  }
  if (clear) {
    text_.clear();
    rows_.clear();
    top_ = 0;
  }
  if (arrived.empty() && !clear) return;
  const std::size_t end = text_.size();
  text_.append(arrived);
  // The last line so far may have been open (no line break yet): wrap it
  // again with what follows.
  const std::size_t last_break = end >= 2 ? text_.rfind(L"\r\n", end - 2) : std::wstring::npos;
  wrap_from(last_break == std::wstring::npos ? 0 : last_break + 2);
  // The end is visible after every append.
  top_ = max_top();
}

void LogView::flush() {
  refresh();
  UpdateWindow(hwnd());
}

// Rows for the text from `from` (the start of a line) to its end.
void LogView::wrap_from(std::size_t from) {
  while (!rows_.empty() && rows_.back().start >= from)
    rows_.pop_back();
  std::size_t position = from;
  while (position < text_.size()) {
    const std::size_t line_end = text_.find(L"\r\n", position);
    if (line_end == std::wstring::npos) {
      wrap_line(position, text_.size());
      break;
    }
    wrap_line(position, line_end);
    position = line_end + 2;
  }
}

// The rows of one line: as many characters as fit, broken after the last
// blank that fits when there is one.
void LogView::wrap_line(std::size_t start, std::size_t end) {
  if (start == end) {
    rows_.push_back({start, 0});
    return;
  }
  std::size_t position = start;
  while (position < end) {
    if (wrap_width_ <= 0) {
      rows_.push_back({position, end - position});
      return;
    }
    // As many characters as fit, at least one.
    std::size_t cut = position;
    for (int width = 0; cut < end; ++cut) {
      width += char_width(text_[cut]);
      if (width > wrap_width_ && cut > position) break;
    }
    if (cut == end) {
      rows_.push_back({position, end - position});
      return;
    }
    if (text_[cut] == L' ') {
      // The blank that does not fit ends this row.
      ++cut;
    } else {
      for (std::size_t i = cut; i > position + 1; --i) {
        if (text_[i - 1] == L' ') {
          cut = i;
          break;
        }
      }
    }
    rows_.push_back({position, cut - position});
    position = cut;
  }
}

int LogView::char_width(wchar_t c) {
  const auto index = static_cast<std::size_t>(c);
  if (index >= char_widths_.size()) char_widths_.resize(index + 1, 0);
  int& width = char_widths_[index];
  if (width == 0) {
    SIZE size{};
    GetTextExtentPoint32W(measure_, &c, 1, &size);
    width = std::max<int>(size.cx, 1);
  }
  return width;
}

void LogView::rewrap() {
  // Keep the first visible character in view, or the end when it was shown.
  const bool at_end = top_ >= max_top();
  const std::size_t anchor = top_ < rows_.size() ? rows_[top_].start : 0;
  rows_.clear();
  wrap_from(0);
  if (at_end) {
    top_ = max_top();
  } else {
    const auto row = std::upper_bound(rows_.begin(), rows_.end(), anchor,
                                      [](std::size_t offset, const Row& r) { return offset < r.start; });
    top_ = std::min<std::size_t>(row == rows_.begin() ? 0 : static_cast<std::size_t>(row - rows_.begin() - 1),
                                 max_top());
  }
  schedule_refresh();
}

void LogView::set_font(HFONT font) {
  font_ = font;
  char_widths_.clear();
  SelectObject(measure_, font_);
  TEXTMETRICW metrics{};
  GetTextMetricsW(measure_, &metrics);
  line_height_ = std::max<int>(metrics.tmHeight + metrics.tmExternalLeading, 1);
  rewrap();
}

void LogView::scroll_to(std::ptrdiff_t top) {
  const auto clamped =
      static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(top, 0, static_cast<std::ptrdiff_t>(max_top())));
  if (clamped == top_) return;
  top_ = clamped;
  // The user is scrolling: show it at once.
  refresh();
}

void LogView::scroll_by_request(int request) {
  const auto top = static_cast<std::ptrdiff_t>(top_);
  const auto page = static_cast<std::ptrdiff_t>(std::max<std::size_t>(visible_rows() - 1, 1));
  switch (request) {
    case SB_LINEUP:
      scroll_to(top - 1);
      break;
    case SB_LINEDOWN:
      scroll_to(top + 1);
      break;
    case SB_PAGEUP:
      scroll_to(top - page);
      break;
    case SB_PAGEDOWN:
      scroll_to(top + page);
      break;
    case SB_TOP:
      scroll_to(0);
      break;
    case SB_BOTTOM:
      scroll_to(static_cast<std::ptrdiff_t>(max_top()));
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
      SCROLLINFO track{};
      track.cbSize = sizeof(track);
      track.fMask = SIF_TRACKPOS;
      GetScrollInfo(hwnd(), SB_VERT, &track);
      scroll_to(track.nTrackPos);
      break;
    }
    default:
      break;
  }
}

void LogView::schedule_refresh() {
  if (refresh_pending_) return;
  refresh_pending_ = true;
  SetTimer(hwnd(), kRefreshTimer, kRepaintMs, nullptr);
}

void LogView::refresh() {
  if (refresh_pending_) KillTimer(hwnd(), kRefreshTimer);
  refresh_pending_ = false;
  take_arrived();
  update_scroll_bar();
  InvalidateRect(hwnd(), nullptr, FALSE);
}

void LogView::update_scroll_bar() {
  SCROLLINFO info{};
  info.cbSize = sizeof(info);
  info.fMask = SIF_ALL | SIF_DISABLENOSCROLL;
  info.nMin = 0;
  info.nMax = static_cast<int>(rows_.empty() ? 0 : rows_.size() - 1);
  info.nPage = static_cast<UINT>(visible_rows());
  info.nPos = static_cast<int>(top_);
  // Redrawing a scroll bar is slow on some systems: only when it changed.
  if (info.nMax == shown_.nMax && info.nPage == shown_.nPage && info.nPos == shown_.nPos) return;
  shown_ = info;
  SetScrollInfo(hwnd(), SB_VERT, &info, TRUE);
}

void LogView::paint() {
  PAINTSTRUCT paint{};
  const HDC dc = BeginPaint(hwnd(), &paint);
  FillRect(dc, &paint.rcPaint, GetSysColorBrush(COLOR_WINDOW));
  const HGDIOBJ previous = SelectObject(dc, font_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  const int pad = padding();
  const auto first = static_cast<std::size_t>(std::max<LONG>((paint.rcPaint.top - pad) / line_height_, 0));
  const auto last = static_cast<std::size_t>(std::max<LONG>((paint.rcPaint.bottom - pad) / line_height_ + 1, 0));
  for (std::size_t row = top_ + first; row < rows_.size() && row <= top_ + last; ++row) {
    const Row& r = rows_[row];
    TextOutW(dc, pad, pad + static_cast<int>(row - top_) * line_height_, text_.data() + r.start,
             static_cast<int>(r.length));
  }
  SelectObject(dc, previous);
  EndPaint(hwnd(), &paint);
}

namespace {

// Puts `text` on the clipboard as Unicode text; a clipboard that another
// program holds leaves it as it was.
void copy_to_clipboard(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return;
  if (void* target = GlobalLock(memory)) {
    std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(target));
    GlobalUnlock(memory);
    if (OpenClipboard(nullptr)) {
      EmptyClipboard();
      if (SetClipboardData(CF_UNICODETEXT, memory) != nullptr) memory = nullptr;  // the clipboard's now
      CloseClipboard();
    }
  }
  if (memory != nullptr) GlobalFree(memory);
}

}  // namespace

LRESULT LogView::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kTextArrived:
      schedule_refresh();
      return 0;
    case WM_GETTEXTLENGTH:
      take_arrived();
      return static_cast<LRESULT>(text_.size());
    case WM_GETTEXT: {
      take_arrived();
      if (wparam == 0) return 0;
      const std::size_t count = std::min<std::size_t>(text_.size(), wparam - 1);
      auto* buffer = reinterpret_cast<wchar_t*>(lparam);
      std::copy_n(text_.data(), count, buffer);
      buffer[count] = L'\0';
      return static_cast<LRESULT>(count);
    }
    case WM_SETTEXT:
      take_arrived();
      text_ = lparam != 0 ? reinterpret_cast<const wchar_t*>(lparam) : L"";
      rows_.clear();
      wrap_from(0);
      top_ = 0;
      refresh();
      return TRUE;
    case WM_SETFONT:
      set_font(reinterpret_cast<HFONT>(wparam));
      if (LOWORD(lparam) != 0) refresh();
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(font_);
    case WM_SIZE: {
      const int width = LOWORD(lparam) - 2 * padding();
      if (width != wrap_width_) {
        wrap_width_ = width;
        rewrap();
      } else {
        top_ = std::min(top_, max_top());
      }
      refresh();
      return 0;
    }
    case WM_TIMER:
      if (wparam == kRefreshTimer) refresh();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // painted whole by WM_PAINT
    case WM_PAINT:
      paint();
      return 0;
    case WM_VSCROLL:
      scroll_by_request(LOWORD(wparam));
      return 0;
    case WM_MOUSEWHEEL: {
      UINT lines_per_notch = 3;
      SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines_per_notch, 0);
      wheel_rest_ += GET_WHEEL_DELTA_WPARAM(wparam);
      const int notches = wheel_rest_ / WHEEL_DELTA;
      wheel_rest_ -= notches * WHEEL_DELTA;
      const auto step = lines_per_notch == WHEEL_PAGESCROLL ? static_cast<std::ptrdiff_t>(visible_rows())
                                                            : static_cast<std::ptrdiff_t>(lines_per_notch);
      scroll_to(static_cast<std::ptrdiff_t>(top_) - notches * step);
      return 0;
    }
    case WM_KEYDOWN: {
      const bool control = GetKeyState(VK_CONTROL) < 0;
      switch (wparam) {
        case VK_UP:
          scroll_by_request(SB_LINEUP);
          return 0;
        case VK_DOWN:
          scroll_by_request(SB_LINEDOWN);
          return 0;
        case VK_PRIOR:
          scroll_by_request(SB_PAGEUP);
          return 0;
        case VK_NEXT:
          scroll_by_request(SB_PAGEDOWN);
          return 0;
        case 'C':
        case VK_INSERT:
          if (control) handle(WM_COPY, 0, 0);
          return 0;
        case VK_HOME:
          if (control) scroll_by_request(SB_TOP);
          return 0;
        case VK_END:
          if (control) scroll_by_request(SB_BOTTOM);
          return 0;
        default:
          break;
      }
      break;
    }
    case WM_COPY:
      take_arrived();
      copy_to_clipboard(text_);
      return 0;
    case WM_CONTEXTMENU: {
      // The pane has no selection: the whole log is what can be copied.
      POINT at{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      if (at.x == -1 && at.y == -1) {  // from the keyboard
        at = {0, 0};
        ClientToScreen(hwnd(), &at);
      }
      HMENU menu = CreatePopupMenu();
      if (menu == nullptr) return 0;
      AppendMenuW(menu, MF_STRING, kCopyAll, L"Copy whole log\tCtrl+C");
      const UINT chosen = static_cast<UINT>(
          TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd(), nullptr));
      DestroyMenu(menu);
      if (chosen == kCopyAll) handle(WM_COPY, 0, 0);
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd());
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd(), message, wparam, lparam);
}

}  // namespace zavoridurivoz
