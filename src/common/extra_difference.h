// The difference of two extension records of one process, expanded from the
// counter table: a counter's growth (none where it went down: another
// process, or a reset), a gauge's newer value. Header-only, for the sampler's
// set difference and for callers that pair records themselves.
#pragma once

#include "common/process_counter_table.h"
#include "tavosample.h"

namespace tavo {

inline void extra_difference(const tavo_task_extra& now, const tavo_task_extra& before,
                             tavo_task_extra* out) {
  tavo_task_extra r = now;  // `out` may alias either input
#define TAVO_EXTRA_DIFFERENCE(id, group, sgroup, source, reply, rmember, place, member, kind, ...) \
  TAVO_COUNTER_IF_PLACE(                                                                           \
      extra, place,                                                                                \
      TAVO_COUNTER_IF_KIND(counter, kind,                                                          \
                           r.member = now.member >= before.member ? now.member - before.member     \
                                                                  : 0;))
  TAVO_PROCESS_COUNTERS(TAVO_EXTRA_DIFFERENCE)
#undef TAVO_EXTRA_DIFFERENCE
  *out = r;
}

}  // namespace tavo
