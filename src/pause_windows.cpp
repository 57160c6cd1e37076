#include "pause.h"

#include <windows.h>

#include <cstdlib>

namespace {

// GetConsoleMode succeeds on console handles only. _isatty would do for
// most, but it takes the NUL device for a console as well.
bool is_console(DWORD which) {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void pause_console() {
  if (!is_console(STD_INPUT_HANDLE) || !is_console(STD_OUTPUT_HANDLE)) return;
  (void)std::system("PAUSE");
}
