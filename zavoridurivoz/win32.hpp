#pragma once
// Thin wrappers over the Win32 calls the window makes: text conversion,
// owned GDI and COM objects, the system's wording of an error, and the base
// of the program's own window classes.

#include <windows.h>
// windows.h first: the COM header relies on its types.
#include <objbase.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace zavoridurivoz {

/// The module this code is linked into (the program, or a test program):
/// the owner of the window classes and the resources.
[[nodiscard]] HINSTANCE this_module() noexcept;

/// UTF-8 (the library's messages) to UTF-16 (the window's text).
[[nodiscard]] std::wstring widen(std::string_view utf8);

/// UTF-16 to UTF-8.
[[nodiscard]] std::string narrow(std::wstring_view utf16);

/// `text` with every line break as CR LF, as edit controls show them.
/// A CR LF already there stays as it is.
[[nodiscard]] std::wstring with_crlf(std::wstring_view text);

/// The system's description of a Win32 error code, without the trailing
/// line break.
[[nodiscard]] std::wstring system_message(DWORD code);

/// The whole text of a window.
[[nodiscard]] std::wstring window_text(HWND window);

/// A window of one of the program's own classes, served by a C++ object:
/// every message from WM_NCCREATE to WM_NCDESTROY goes to handle(). The
/// object must outlive its window; a derived class destroys the window in
/// its own destructor (destroy()), while its handle() still exists.
class Window {
 public:
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  /// The window; null before it is created and once it is destroyed. Any
  /// thread may read it: a worker may still hold the object after the
  /// window has gone.
  [[nodiscard]] HWND hwnd() const noexcept { return hwnd_.load(); }

  /// The window's DPI: the last one WM_DPICHANGED announced, else the
  /// system's; the default 96 before the window exists. UI thread.
  [[nodiscard]] UINT dpi() const noexcept;
  /// `pixels` at the default 96 DPI, in pixels at the window's DPI.
  [[nodiscard]] int scale(int pixels) const noexcept;

 protected:
  Window() = default;
  virtual ~Window() = default;

  /// Registers a class of windows served by this base, unless it is
  /// registered already. `window_class` gives its name, style, cursor,
  /// brush and icon; its size, procedure and module are filled in here.
  static void register_class(WNDCLASSEXW window_class) noexcept;

  /// CreateWindowExW with this object serving the window. Its handle is
  /// hwnd() from WM_NCCREATE on, before CreateWindowExW returns.
  HWND create(DWORD ex_style, const wchar_t* class_name, const wchar_t* title, DWORD style, int x, int y, int width,
              int height, HWND parent, HMENU menu) noexcept;

  /// Destroys the window if it is still open and served by this object.
  void destroy() noexcept;

 private:
  virtual LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) = 0;
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  std::atomic<HWND> hwnd_{nullptr};
  UINT announced_dpi_ = 0;  // 0: none announced yet
};

/// A font owned by the window that uses it.
class Font {
 public:
  Font() = default;
  explicit Font(HFONT font) noexcept : font_(font) {}
  ~Font() { reset(); }
  Font(Font&& other) noexcept : font_(std::exchange(other.font_, nullptr)) {}
  Font& operator=(Font&& other) noexcept {
    if (this != &other) {
      reset();
      font_ = std::exchange(other.font_, nullptr);
    }
    return *this;
  }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  [[nodiscard]] HFONT get() const noexcept { return font_; }
  void reset() noexcept {
    if (font_ != nullptr) DeleteObject(font_);
    font_ = nullptr;
  }

 private:
  HFONT font_ = nullptr;
};

/// A file handle closed when it goes out of scope.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  /// Closes now; false (with GetLastError set) when closing failed.
  bool close() noexcept {
    if (!valid()) return true;
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed != FALSE;
  }

 private:
  HANDLE handle_;
};

/// One reference to a COM object.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  [[nodiscard]] T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  [[nodiscard]] explicit operator bool() const noexcept { return ptr_ != nullptr; }
  /// For the out parameter of a call that hands over a reference.
  T** put() noexcept {
    reset();
    return &ptr_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
  void reset() noexcept {
    if (ptr_ != nullptr) ptr_->Release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

/// Memory that the shell allocated for us (CoTaskMemAlloc).
class CoTaskString {
 public:
  CoTaskString() = default;
  ~CoTaskString() { CoTaskMemFree(text_); }
  CoTaskString(const CoTaskString&) = delete;
  CoTaskString& operator=(const CoTaskString&) = delete;
  PWSTR* put() noexcept {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  [[nodiscard]] std::wstring str() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(); }

 private:
  PWSTR text_ = nullptr;
};

/// COM for the dialogs of the calling thread, for as long as it lives.
class ComApartment {
 public:
  ComApartment() noexcept : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

}  // namespace zavoridurivoz
