#include "dadadev/path_text.hpp"

#include <cstdint>

namespace dadadev {

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

namespace {

void append_hex(std::string& out, char prefix, std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The length of the valid UTF-8 sequence at the start of `text` and its code
// point; 0 when the first byte starts none (overlong forms, surrogates and
// code points past U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view text, std::uint32_t& code) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Characters that are valid but change how the line reads: C1 controls
// (some terminals act on them), line breaks of their own, and the
// bidirectional controls that can show a name in another order.
bool hidden_control(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::uint32_t code = 0;
    const std::size_t length = utf8_sequence(text, code);
    if (length == 0) {
      append_hex(out, 'x', static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7F) {
      append_hex(out, 'x', code, 2);
#ifndef _WIN32
    } else if (code == '\\') {
      out += "\\\\";
#endif
    } else if (hidden_control(code)) {
      append_hex(out, 'u', code, 4);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string path_to_log(const std::filesystem::path& path) {
#ifdef _WIN32
  // A name may hold a lone surrogate, which has no UTF-8 form: it is shown
  // as \uHHHH, the rest converted here as path_to_utf8 would.
  std::string out;
  const std::wstring& wide = path.native();
  std::string run;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t code = wide[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(wide[++i]) - 0xDC00);
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      out += escape_for_log(run);
      run.clear();
      append_hex(out, 'u', code, 4);
      continue;
    }
    if (code < 0x80) {
      run += static_cast<char>(code);
    } else if (code < 0x800) {
      run += static_cast<char>(0xC0 | (code >> 6));
      run += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      run += static_cast<char>(0xE0 | (code >> 12));
      run += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      run += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      run += static_cast<char>(0xF0 | (code >> 18));
      run += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      run += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      run += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out + escape_for_log(run);
#else
  return escape_for_log(path.native());
#endif
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::filesystem::path start_path_from_text(std::string_view text) { return normal_path_from_text(trim(text)); }

std::filesystem::path normal_path_from_text(std::string_view text) {
  const std::filesystem::path given = path_from_utf8(text);
  std::filesystem::path result = given.root_path();
  result.make_preferred();
  for (const std::filesystem::path& part : given.relative_path()) {
    if (part.empty() || part == ".") continue;
    result /= part;
  }
  if (result.empty() && !given.empty()) result = ".";
  return result;
}

}  // namespace dadadev
