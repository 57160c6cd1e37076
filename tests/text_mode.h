#ifndef NATJOIN_TESTS_TEXT_MODE_H_
#define NATJOIN_TESTS_TEXT_MODE_H_

#include <string>

// What the report's stream puts in its file for `text`: on Windows every LF
// is written as CRLF there.
inline std::string as_written(const std::string& text) {
#if defined(_WIN32)
  std::string crlf;
  for (char character : text) {
    if (character == '\n') crlf += '\r';
    crlf += character;
  }
  return crlf;
#else
  return text;
#endif
}

#endif  // NATJOIN_TESTS_TEXT_MODE_H_
