// -r FILE --openmetrics: a recording as OpenMetrics text for
// `promtool tsdb create-blocks-from openmetrics`: the exporter's families and
// groups, one sample a group and pass, each with its pass's time.
#ifndef TAVO_CLI_OPENMETRICS_HISTORY_H
#define TAVO_CLI_OPENMETRICS_HISTORY_H

#include "options.h"
#include "replay_source.h"
#include "stop_signal.h"

namespace tavo::cli {

// Writes to standard output. Exit status 0, or 1 when the output fails.
int write_openmetrics_history(ReplaySource& source, const Options& opt, const StopSignals& stop);

}  // namespace tavo::cli

#endif
