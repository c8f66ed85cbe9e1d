// -r: a history file replayed through the live tool's reports, or written
// out as OpenMetrics text.
#ifndef TAVO_CLI_REPLAY_RUN_H
#define TAVO_CLI_REPLAY_RUN_H

#include "options.h"
#include "stop_signal.h"

namespace tavo::cli {

// Exit status: 0 when the window has been replayed, 1 when the file cannot
// be read or the output fails, 2 for a window or interval that does not fit
// the recording (after a message).
int run_replay(Options& opt, const StopSignals& stop);

}  // namespace tavo::cli

#endif
