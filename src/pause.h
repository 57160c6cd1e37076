#ifndef NATJOIN_PAUSE_H_
#define NATJOIN_PAUSE_H_

// Waits for a key press before the program ends, the way the Windows command
// "PAUSE" does. On Windows it runs that command. Elsewhere, when standard
// input is a terminal, it prints "Press any key to continue . . . " and waits
// for one key (the terminal's settings are restored afterwards, on an
// interrupt too); when standard input is not a terminal it returns at once.
void pause_console();

#endif  // NATJOIN_PAUSE_H_
