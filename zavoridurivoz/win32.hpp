#pragma once
// Thin wrappers over the Win32 calls the window makes: text conversion,
// owned GDI and COM objects, the system's wording of an error.

#include <windows.h>
// windows.h first: the COM header relies on its types.
#include <objbase.h>

#include <string>
#include <string_view>
#include <utility>

namespace zavoridurivoz {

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
