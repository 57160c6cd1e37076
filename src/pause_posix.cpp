#include "pause.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "signals.h"

namespace {

termios saved_terminal;

// An interrupt while waiting must not leave the terminal without echo.
void restore_terminal() { tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal); }

// How many bytes the key whose first byte is `lead` takes in UTF-8: 1 for
// ASCII and for what cannot start a character.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// Reads into `key` from `size` on; the bytes read, 0 when none came in time
// (or at the end of input), -1 for a failure.
ssize_t read_some(unsigned char* key, std::size_t size) {
  ssize_t got;
  do {
    got = read(STDIN_FILENO, key, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

// Waits for one key and takes all of its bytes: a terminal sends a key as
// several (an arrow key as ESC [ A, é as two bytes of UTF-8), and what is
// left would reach the shell once natjoin ends.
void read_key(const termios& single_key) {
  unsigned char key[32];
  ssize_t got = read_some(key, sizeof key);
  if (got <= 0) return;
  // The rest of a key comes at once, or not at all: the terminal waits a
  // tenth of a second for each further part.
  termios rest = single_key;
  rest.c_cc[VMIN] = 0;
  rest.c_cc[VTIME] = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &rest);
  const std::size_t wanted = key[0] == 0x1B ? sizeof key : utf8_length(key[0]);
  std::size_t have = static_cast<std::size_t>(got);
  while (have < wanted) {
    got = read_some(key + have, sizeof key - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
}

}  // namespace

void pause_console() {
  if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO) ||
      tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return;
  }
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);

  set_signal_cleanup(SignalCleanup::kTerminal, restore_terminal);
  termios single_key = saved_terminal;
  single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &single_key);

  read_key(single_key);

  // TCSAFLUSH: whatever the terminal still holds of the key (or of keys
  // pressed after it) goes, not to the shell.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
  set_signal_cleanup(SignalCleanup::kTerminal, nullptr);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}
