#ifndef NATJOIN_SIGNALS_H_
#define NATJOIN_SIGNALS_H_

#if !defined(_WIN32)
#include <csignal>
#endif

// What natjoin does with the signals it meets, in one place: main sets the
// process up with it, the report file and the pause hang their clean-ups on
// it.
//
// Two signals would end a run without a word and are ignored instead, so
// that the write they stand for fails and the run says why and cleans up:
// SIGXFSZ (a write past the file size limit, `ulimit -f`, then fails with
// EFBIG, "File too large") and SIGPIPE (a write to a pipe whose reader has
// gone then fails with EPIPE, "Broken pipe": the report is incomplete, and
// the exit status says so).
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the process as they would have,
// after the clean-ups that are set when they come: the report's named
// temporary file is removed, the terminal's settings restored. A signal
// that the process was started with ignored (as under nohup) stays ignored.
//
// On Windows none of this applies: set_up_signals() does nothing, and the
// report file handles the console's events itself.

// Call once, at the start of main.
void set_up_signals();

#if !defined(_WIN32)
// The clean-ups, one of each kind at a time. An action must be safe to run
// in a signal handler (it may call only async-signal-safe functions).
enum class SignalCleanup { kReport, kTerminal };

// Sets the action that runs if one of the ending signals comes; nullptr
// takes it away. Call it with the signals blocked (EndingSignalsBlocked)
// when the action's data changes with it.
void set_signal_cleanup(SignalCleanup which, void (*action)());

// Blocks the ending signals for its lifetime, so that what a clean-up acts
// on (a file's name) is never half made or half gone when it runs.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() noexcept;
  ~EndingSignalsBlocked();
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};
#endif

#endif  // NATJOIN_SIGNALS_H_
