// SIGINT and SIGTERM ask tavostat to stop after the report in progress.
#ifndef TAVO_CLI_STOP_SIGNAL_H
#define TAVO_CLI_STOP_SIGNAL_H

#include <cstdint>

namespace tavo::cli {

// Installs the handlers and blocks both signals in the calling thread, which
// must be the only one: threads that the library starts later inherit the
// block, so the signals reach this thread alone, inside sleep_until.
// Returns false when a handler cannot be installed.
bool install_stop_signals();

bool stop_requested();

// Sleeps until CLOCK_BOOTTIME reaches `deadline_ns` or a stop signal arrives.
// The signals are unblocked only inside ppoll, atomically, so one that came
// during a pass wakes the sleep at once instead of being lost before it.
void sleep_until(uint64_t deadline_ns);

// CLOCK_BOOTTIME in ns: the clock of process ages.
uint64_t boottime_ns();

}  // namespace tavo::cli

#endif
