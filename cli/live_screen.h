// The live screen: the default on a terminal. A report sink that keeps the
// rows of the last pass, filters, sorts and paints them, and takes keys
// between passes.
#ifndef TAVO_CLI_LIVE_SCREEN_H
#define TAVO_CLI_LIVE_SCREEN_H

#include "options.h"
#include "pass_source.h"
#include "stop_signal.h"

namespace tavo::cli {

// True when tavostat runs the live screen: standard output is a terminal
// and neither -B, --json, --csv nor an exporter option asks otherwise.
bool wants_live_screen(const Options& opt);

// Runs the live screen; falls back to the scrolling report when the terminal
// cannot be driven (an unknown TERM). Exit status as run_reports.
int run_live_screen(PassSource& source, const Options& opt, const StopSignals& stop);

}  // namespace tavo::cli

#endif
