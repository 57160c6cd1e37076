#include "pause.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

termios saved_terminal;

// An interrupt while waiting must not leave the terminal without echo.
extern "C" void restore_and_reraise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

void pause_console() {
  if (!isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO) ||
      tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
    return;
  }
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);

  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int signal_number : signals) std::signal(signal_number, restore_and_reraise);
  termios single_key = saved_terminal;
  single_key.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  single_key.c_cc[VMIN] = 1;
  single_key.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &single_key);

  char key;
  while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }

  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  for (int signal_number : signals) std::signal(signal_number, SIG_DFL);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}
