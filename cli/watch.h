// The two sampling loops: every process (root), or one process by pid.
#ifndef TAVO_CLI_WATCH_H
#define TAVO_CLI_WATCH_H

#include "options.h"

namespace tavo::cli {

// Each returns the exit status.
int watch_all(const options& opt);
int watch_pid(const options& opt);

// Shared by both loops: terminal height of stdout, 0 when not a terminal;
// the stamp of a report that ends now over `elapsed_ns`.
int terminal_rows();
struct report_stamp make_stamp(uint64_t elapsed_ns);

}  // namespace tavo::cli

#endif
