// The text of a console message; the writing itself is platform code.

#include "error_output.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.h"

std::u16string console_text(std::string_view text, char16_t (*other_byte)(unsigned char)) {
  std::u16string wide;
  // Enough for the whole result: a sequence of four bytes gives two units, anything shorter one.
  wide.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, code_point);
    // Only one byte is given up, so decoding can resume at the very next one.
    if (length == 0) {
      wide += other_byte(static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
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
