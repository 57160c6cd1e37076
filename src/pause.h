#ifndef NATJOIN_PAUSE_H_
#define NATJOIN_PAUSE_H_

// Waits for a key press before the program ends, the way the Windows command
// "PAUSE" does, but only when someone is there to see it: when standard
// input and standard output are both a terminal (a console on Windows).
// Otherwise it returns at once and writes nothing, so a report written to
// standard output stays whole and a run with its output in a file or a pipe
// never waits.
//
// On Windows it runs "PAUSE" through the command processor. Elsewhere it
// prints "Press any key to continue . . . " to standard output and waits for
// one key (the terminal's settings are restored afterwards, on an interrupt
// too), then ends the line.
void pause_console();

#endif  // NATJOIN_PAUSE_H_
