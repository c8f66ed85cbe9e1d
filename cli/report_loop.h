// The loop of a run: sample, difference, rows, filters, report, sleep.
#ifndef TAVO_CLI_REPORT_LOOP_H
#define TAVO_CLI_REPORT_LOOP_H

#include <cstdint>

#include "options.h"
#include "pass_source.h"
#include "report.h"
#include "stop_signal.h"

namespace tavo::cli {

// Exit status of a run: 0 at the end of count, after a stop signal, or when
// the watched processes have gone; 1 when the output fails (a closed pipe
// included, then without a message).
int run_reports(PassSource& source, const Options& opt, const StopSignals& stop);

// The library's groups the tool samples, the extension's among them.
inline constexpr uint64_t kLibraryGroups = TAVO_SAMPLE_ALL | TAVO_SAMPLE_EXTRA;

// The TAVO_SAMPLE_* groups of `groups` that `pid` lets the caller read, each
// tried alone; 0 when not even its age can be read.
uint64_t readable_groups(int32_t pid, uint64_t groups);

// Terminal size of standard output; 0 and 0 when it is not a terminal.
struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
TerminalSize stdout_terminal();

// The stamp of a report that ends now over `elapsed_ns`.
ReportStamp make_stamp(uint64_t elapsed_ns);

}  // namespace tavo::cli

#endif
