// -w: every pass of a run appended to a history file, nothing printed.
#ifndef TAVO_CLI_RECORD_LOOP_H
#define TAVO_CLI_RECORD_LOOP_H

#include "options.h"
#include "pass_source.h"
#include "stop_signal.h"

namespace tavo::cli {

// Exit status: 0 at the end of count or after a stop signal (the chunk being
// gathered is written first); 1 when the file cannot be opened or written.
int run_recording(PassSource& source, const Options& opt, const StopSignals& stop);

}  // namespace tavo::cli

#endif
