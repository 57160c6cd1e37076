#include "error_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

namespace {

// A byte as the ANSI code page reads it; U+FFFD where it reads none (the
// lead byte of a double-byte character, alone).
char16_t ansi_character(unsigned char byte) {
  const char narrow = static_cast<char>(byte);
  wchar_t wide = 0;
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, &narrow, 1, &wide, 1) != 1) {
    return u'\uFFFD';
  }
  return static_cast<char16_t>(wide);
}

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The message as it stands, through the C library's text mode.
void write_bytes(std::string_view message) {
  std::fputs("natjoin: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void write_error_message(std::string_view message) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds on console handles only: a file, a pipe or NUL
  // gets the UTF-8 bytes.
  if (error == nullptr || error == INVALID_HANDLE_VALUE || GetConsoleMode(error, &mode) == 0) {
    write_bytes(message);
    return;
  }
  std::wstring wide;
  try {
    const std::u16string utf16 = u"natjoin: " + console_text(message, ansi_character) + u"\r\n";
    wide.assign(utf16.begin(), utf16.end());
  } catch (const std::bad_alloc&) {
    write_bytes(message);
    return;
  }
  // In pieces, which older consoles need for long text (a table name can be
  // megabytes long), never splitting a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  std::size_t done = 0;
  while (done < wide.size()) {
    std::size_t piece = std::min(kPiece, wide.size() - done);
    if (piece < wide.size() - done && is_high_surrogate(wide[done + piece - 1])) --piece;
    DWORD written = 0;
    if (WriteConsoleW(error, wide.data() + done, static_cast<DWORD>(piece), &written, nullptr) ==
            0 ||
        written == 0) {
      return;
    }
    done += written;
  }
}
