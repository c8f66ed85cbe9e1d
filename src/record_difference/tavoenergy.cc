#include "tavoenergy.h"

#include <cstring>

#include "common/c_boundary.h"
#include "common/process_counter_table.h"

namespace {

// Counters only grow; one that went down belongs to another process (a reused
// pid) or was reset, and its growth is unknown: report none.
uint64_t growth(uint64_t now, uint64_t before, uint8_t* reset) {
  if (now >= before) return now - before;
  *reset |= TAVO_SUBTRACT_RESET_SEEN;
  return 0;
}

int32_t subtract(const tavo_task_sample* now, const tavo_task_sample* before, tavo_task_sample* out,
                 uint8_t* flag) {
  // Copies first: `out` may alias either input.
  tavo_task_sample a;
  tavo_task_sample b;
  std::memcpy(&a, now, sizeof a);
  std::memcpy(&b, before, sizeof b);
  uint8_t reset = 0;

  // Every counter of the fixed record, from the counter table; gauges (the
  // age) and the name keep the newer record's value.
  tavo_task_sample r = a;
#define TAVO_RECORD_GROWTH(id, group, sgroup, source, reply, rmember, place, member, kind, ...) \
  TAVO_COUNTER_IF_PLACE(record, place,                                                          \
                        TAVO_COUNTER_IF_KIND(counter, kind,                                     \
                                             r.member = growth(a.member, b.member, &reset);))
  TAVO_PROCESS_COUNTERS(TAVO_RECORD_GROWTH)
#undef TAVO_RECORD_GROWTH

  std::memcpy(out, &r, sizeof r);
  if (flag != nullptr) *flag |= reset;
  return 0;
}

}  // namespace

extern "C" TAVO_ENERGY_EXPORT int32_t tavo_task_subtract(const tavo_task_sample* now,
                                                         const tavo_task_sample* before,
                                                         tavo_task_sample* out, uint8_t* flag) {
  if (now == nullptr || before == nullptr || out == nullptr) return tavo::null_argument(-1);
  return tavo::c_call(-1, [&] { return subtract(now, before, out, flag); });
}
