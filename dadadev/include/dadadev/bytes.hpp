#pragma once
// Byte buffers of the library.

#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace dadadev {

/// Allocator that leaves new bytes uninitialised on resize, so that a buffer
/// about to be overwritten whole (a decryption's output, a file read) is not
/// zero-filled first. Everything else behaves as std::allocator.
template <class T>
struct uninitialized_allocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// An owned byte buffer.
using Bytes = std::vector<std::uint8_t, uninitialized_allocator<std::uint8_t>>;

/// A read-only view of bytes owned elsewhere.
using ByteView = std::span<const std::uint8_t>;

}  // namespace dadadev
