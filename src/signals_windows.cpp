#include "signals.h"

// Windows has neither SIGXFSZ nor SIGPIPE: a write past a limit or to a
// closed pipe fails as any other. The console's events that end a run are
// the report file's to handle (see report_file.h).
void set_up_signals() {}
