#ifndef NATJOIN_ERROR_OUTPUT_H_
#define NATJOIN_ERROR_OUTPUT_H_

#include <string>
#include <string_view>

// Writes "natjoin: ", `message` and a line break to standard error. It
// takes no memory but on a Windows console, and does without there if it
// must, so it can tell that memory ran out.
//
// The message is UTF-8 where natjoin made it (file names on Windows, see
// paths.h). On Windows, when standard error is a console, it is written as
// UTF-16 with WriteConsoleW, so that a file name shows as it is whatever
// the console's code page; redirected to a file or a pipe, it stays UTF-8
// there as everywhere, with CR LF for the line break.
void write_error_message(std::string_view message);

// `text` as UTF-16, for a console: each well-formed UTF-8 sequence decoded
// (the shortest form only, no surrogates, nothing past U+10FFFF), and each
// byte that is not part of one decoded alone by `other_byte`. On Windows
// that is the ANSI code page's reading, which shows a table name from a job
// file saved as ANSI as Notepad does.
std::u16string console_text(std::string_view text, char16_t (*other_byte)(unsigned char));

#endif  // NATJOIN_ERROR_OUTPUT_H_
