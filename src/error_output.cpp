// The text of a console message; the writing itself is platform code.

#include "error_output.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of text, and its
// code point; 0 where none starts there.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  // The range of the second byte, narrower than 80..BF after E0, ED, F0 and
  // F4: that keeps out overlong forms, surrogates and code points past
  // U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  code_point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!is_continuation(byte)) return 0;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return length;
}

}  // namespace

std::u16string console_text(std::string_view text, char16_t (*other_byte)(unsigned char)) {
  std::u16string wide;
  wide.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, code_point);
    if (length == 0) {
      wide += other_byte(static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      wide += static_cast<char16_t>(0xD800 + (code_point >> 10));
      wide += static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      wide += static_cast<char16_t>(code_point);
    }
    text.remove_prefix(length);
  }
  return wide;
}
