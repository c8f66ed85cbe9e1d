// User and system time as /proc/<pid>/stat reports them.
//
// The kernel samples the split between user and system mode on its timer
// tick, but counts the total exactly; /proc scales the sampled split to the
// exact total, and never reports less than it reported before (the previous
// answer is kept in the process's prev_cputime). A reader that sees the raw
// counters computes the same answer without updating that state.
#pragma once

#include <cstdint>

namespace tavo::host::linux_backend {

struct CputimeRaw {
  uint64_t utime_ns = 0;    // tick-sampled user time
  uint64_t stime_ns = 0;    // tick-sampled system time
  uint64_t runtime_ns = 0;  // exact total
  uint64_t prev_utime_ns = 0;
  uint64_t prev_stime_ns = 0;
};

// The split /proc would report for `raw`: *user + *system is the exact total,
// or the previous answer when the total has not grown past it.
void split_cputime(const CputimeRaw& raw, uint64_t* user_ns, uint64_t* system_ns);

}  // namespace tavo::host::linux_backend
