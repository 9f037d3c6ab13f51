#pragma once
// The log pane's control: read-only text that wraps long lines at word
// boundaries, with a vertical scroll bar, made for a steady stream of
// appended lines.
//
// A stock edit control re-measures its whole text on every append, so a log
// of tens of thousands of lines slows each append down to milliseconds. This
// control keeps the text and its wrapped rows itself: an append wraps only
// the new lines, and painting and the scroll bar catch up at most every
// kRepaintMs, so a run's speed does not depend on the log's length.
//
// Appending is safe from any thread and does not wait for the UI thread: the
// text is the control's as soon as append() returns (WM_GETTEXT and the next
// paint include it), in the order of the calls; the UI thread wraps and shows
// it on its next refresh.
//
// Like an edit control it answers WM_GETTEXT, WM_GETTEXTLENGTH and
// WM_SETTEXT with its whole text (line breaks as CR LF). It has no
// selection: WM_COPY, Ctrl+C and its context menu copy the whole log.

#include <windows.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32.hpp"

namespace zavoridurivoz {

class LogView final : public Window {
 public:
  /// Creates the control as a child of `parent`, control id `id`.
  LogView(HWND parent, int id);
  ~LogView() override;
  LogView(const LogView&) = delete;
  LogView& operator=(const LogView&) = delete;

  /// Appends `text` (line breaks as CR LF) after emptying the view when
  /// `clear` is set, and scrolls so that the end of the text is visible.
  /// Any thread.
  void append(std::wstring_view text, bool clear);

  /// Shows everything appended so far, now. UI thread.
  void flush();

  /// The whole text, what has not been shown yet included. UI thread.
  [[nodiscard]] std::wstring text() const;
  /// Rows on screen: the text's lines as wrapped at the control's width.
  /// UI thread; they count what was shown (see flush()).
  [[nodiscard]] std::size_t row_count() const noexcept { return rows_.size(); }
  [[nodiscard]] std::size_t first_visible_row() const noexcept { return top_; }
  [[nodiscard]] std::size_t visible_rows() const noexcept;
  [[nodiscard]] std::wstring_view row(std::size_t index) const {
    return std::wstring_view(text_).substr(rows_[index].start, rows_[index].length);
  }
  /// The width rows are wrapped to.
  [[nodiscard]] int wrap_width() const noexcept { return wrap_width_; }

  static constexpr UINT kRepaintMs = 200;

 private:
  struct Row {
    std::size_t start;
    std::size_t length;
  };

  static constexpr UINT kTextArrived = WM_APP + 1;
  static constexpr UINT kCopyAll = 1;

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) override;
  void take_arrived();
  void set_font(HFONT font);
  void wrap_from(std::size_t from);
  void wrap_line(std::size_t start, std::size_t end);
  void rewrap();
  [[nodiscard]] std::size_t max_top() const noexcept;
  void scroll_to(std::ptrdiff_t top);
  void scroll_by_request(int request);
  void schedule_refresh();
  void refresh();
  void update_scroll_bar();
  void paint();
  [[nodiscard]] int padding() const noexcept;
  [[nodiscard]] int char_width(wchar_t c);

  HDC measure_ = nullptr;  // a memory DC with the font selected, for wrapping
  HFONT font_ = nullptr;
  int line_height_ = 16;
  int wrap_width_ = 0;
  std::wstring text_;
  std::vector<Row> rows_;
  // Advance widths of the characters met so far, in the current font (0:
  // not measured yet). Rows are as wide as the sum of their characters'
  // advances, which is how TextOutW lays them out.
  std::vector<int> char_widths_;
  std::size_t top_ = 0;
  bool refresh_pending_ = false;
  SCROLLINFO shown_{};
  int wheel_rest_ = 0;

  // Text appended and not yet taken in by the UI thread.
  mutable std::mutex arrived_mutex_;
  std::wstring arrived_;
  bool clear_arrived_ = false;
  bool arrival_notified_ = false;
};

}  // namespace zavoridurivoz
