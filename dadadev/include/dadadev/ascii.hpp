#pragma once
// ASCII letter case, the same on every host and in every locale: file names
// and extensions are compared so, whatever their encoding (char, the
// host's path characters, raw bytes); code units outside A-Z and a-z are
// never changed, so UTF-8 and UTF-16 text passes through whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace dadadev {

/// Whether `c` is an ASCII letter.
template <class Char>
[[nodiscard]] constexpr bool is_ascii_letter(Char c) noexcept {
  return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z'));
}

/// `c` in lower case when it is an ASCII capital, else `c`.
template <class Char>
[[nodiscard]] constexpr Char ascii_lower(Char c) noexcept {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

/// The ASCII capitals of `text` from `from` on put in lower case.
template <class Char>
constexpr void lower_ascii_in_place(std::basic_string<Char>& text, std::size_t from = 0) noexcept {
  for (std::size_t i = from; i < text.size(); ++i) text[i] = ascii_lower(text[i]);
}

/// `text` with its ASCII capitals in lower case (file extensions).
[[nodiscard]] inline std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  lower_ascii_in_place(lower);
  return lower;
}

/// Whether `a` and `b` hold the same code units, ASCII letter case aside.
/// Either is a string of any code unit; `b`'s are taken as `a`'s, so an
/// ASCII literal compares with a name of the host's characters.
template <class A, class B>
[[nodiscard]] constexpr bool equal_ascii_nocase(const A& a, const B& b) noexcept {
  using Unit = std::remove_cvref_t<decltype(a[0])>;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(static_cast<Unit>(b[i]))) return false;
  return true;
}

/// Whether `text` ends with `ending`, ASCII letter case aside (an encryption
/// suffix on a name); `ending`'s code units are taken as `text`'s.
template <class Text, class Ending>
[[nodiscard]] constexpr bool ends_with_ascii_nocase(const Text& text, const Ending& ending) noexcept {
  using Unit = std::remove_cvref_t<decltype(text[0])>;
  if (text.size() < ending.size()) return false;
  const std::size_t start = text.size() - ending.size();
  for (std::size_t i = 0; i < ending.size(); ++i)
    if (ascii_lower(text[start + i]) != ascii_lower(static_cast<Unit>(ending[i]))) return false;
  return true;
}

}  // namespace dadadev
