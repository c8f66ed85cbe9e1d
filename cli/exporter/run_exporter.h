// tavostat --listen / --textfile: publishes grouped counters instead of
// printing rates.
#ifndef TAVO_CLI_EXPORTER_RUN_EXPORTER_H
#define TAVO_CLI_EXPORTER_RUN_EXPORTER_H

#include "options.h"
#include "stop_signal.h"

namespace tavo::cli {

// Runs until `stop` is asked for; returns the exit status.
int run_exporter(const Options& opt, const StopSignals& stop);

}  // namespace tavo::cli

#endif
