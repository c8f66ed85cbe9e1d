// The three points where the network group meets the sampling side.
#pragma once

#include <cstdint>

#include "sampling/context.h"
#include "tavosample.h"

namespace tavo::netusage {

// End of a single-process sample: starts the tracker if needed, then fills
// *out from it (untouched when the tracker does not know the pid).
// `timestamp` is never 0 here.
void network_step(Context& ctx, int32_t pid, network_usage* out, uint64_t timestamp);

// Creation of a sample set with the network group: starts the tracker if
// needed and returns once its first enumeration has ended.
void creation_step(Context& ctx);

// End of a pass: merges the tracker's counters into the sorted records and
// prunes the pids that the records do not hold.
void merge_step(Context& ctx, tavo_task_sample* records, int32_t count);

}  // namespace tavo::netusage
