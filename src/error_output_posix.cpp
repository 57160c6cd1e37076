/*
 * Prints the message by its length, so it needs no terminating NUL.
 */
#include "error_output.h"

#include <cstdio>
#include <string_view>

void write_error_message(std::string_view message) {
  std::fputs("natjoin: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}
