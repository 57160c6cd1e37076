#include "signals.h"

#include <csignal>
#include <cstddef>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
constexpr std::size_t kCleanupCount = 2;

// The clean-ups by kind. They change only with the signals blocked, or
// while no handler is installed.
void (*volatile cleanups[kCleanupCount])() = {};
// Whether the handler is installed on each signal, and the action it took
// the place of, given back once no clean-up is left.
bool installed[kEndingSignalCount];
struct sigaction previous_actions[kEndingSignalCount];

sigset_t ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal_number : kEndingSignals) sigaddset(&signals, signal_number);
  return signals;
}

// The signal, raised again with its default action once the handler
// returns and the signal is unblocked, ends the process as it would have
// without the clean-ups.
extern "C" void clean_up_and_reraise(int signal_number) {
  for (auto& cleanup : cleanups) {
    void (*action)() = cleanup;
    if (action != nullptr) action();
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_handler() {
  for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
    if (installed[i]) continue;
    sigaction(kEndingSignals[i], nullptr, &previous_actions[i]);
    // A signal ignored from the start (nohup) stays ignored.
    if ((previous_actions[i].sa_flags & SA_SIGINFO) == 0 &&
        previous_actions[i].sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = clean_up_and_reraise;
    action.sa_mask = ending_signals();
    action.sa_flags = 0;
    sigaction(kEndingSignals[i], &action, nullptr);
    installed[i] = true;
  }
}

void restore_previous_actions() {
  for (std::size_t i = 0; i < kEndingSignalCount; ++i) {
    if (installed[i]) sigaction(kEndingSignals[i], &previous_actions[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace

void set_up_signals() {
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

void set_signal_cleanup(SignalCleanup which, void (*action)()) {
  cleanups[static_cast<std::size_t>(which)] = action;
  bool any = false;
  for (auto& cleanup : cleanups) any = any || cleanup != nullptr;
  if (any) {
    install_handler();
  } else {
    restore_previous_actions();
  }
}

EndingSignalsBlocked::EndingSignalsBlocked() noexcept {
  const sigset_t signals = ending_signals();
  sigprocmask(SIG_BLOCK, &signals, &saved_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
