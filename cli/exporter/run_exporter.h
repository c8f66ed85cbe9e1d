// tavostat --listen / --textfile: publishes grouped counters instead of
// printing rates.
#ifndef TAVO_CLI_EXPORTER_RUN_EXPORTER_H
#define TAVO_CLI_EXPORTER_RUN_EXPORTER_H

#include "options.h"

namespace tavo::cli {

// Runs until SIGINT or SIGTERM; returns the exit status.
int run_exporter(const options& opt);

}  // namespace tavo::cli

#endif
