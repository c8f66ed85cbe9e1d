// Sampling of one process into one record.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "sampling/context.h"
#include "tavosample.h"

namespace tavo::sampling {

// The sample groups each seam reply serves: those of the counter table's
// rows it carries.
#define TAVO_GROUPS_OF(want)                                                                     \
  [] {                                                                                           \
    uint64_t g = 0;                                                                              \
    TAVO_PROCESS_COUNTERS(TAVO_GROUPS_ROW_##want)                                                \
    return g;                                                                                    \
  }()
#define TAVO_GROUPS_ROW(want, group, reply) TAVO_COUNTER_IF_REPLY(want, reply, g |= group;)
#define TAVO_GROUPS_ROW_power(id, group, sgroup, source, reply, ...) TAVO_GROUPS_ROW(power, group, reply)
#define TAVO_GROUPS_ROW_wait(id, group, sgroup, source, reply, ...) TAVO_GROUPS_ROW(wait, group, reply)
#define TAVO_GROUPS_ROW_rusage(id, group, sgroup, source, reply, ...) \
  TAVO_GROUPS_ROW(rusage, group, reply)
#define TAVO_GROUPS_ROW_counters(id, group, sgroup, source, reply, ...) \
  TAVO_GROUPS_ROW(counters, group, reply)
inline constexpr uint64_t kPowerGroups = TAVO_GROUPS_OF(power);
inline constexpr uint64_t kWaitGroups = TAVO_GROUPS_OF(wait);
inline constexpr uint64_t kRusageGroups = TAVO_GROUPS_OF(rusage);
inline constexpr uint64_t kCountersGroups = TAVO_GROUPS_OF(counters);
// Replies asked through a task handle.
inline constexpr uint64_t kTaskPortGroups = kPowerGroups | kWaitGroups | kCountersGroups;
static_assert(kPowerGroups == (TAVO_SAMPLE_CPU | TAVO_SAMPLE_GPU));
static_assert(kRusageGroups == (TAVO_SAMPLE_AGE | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK));
static_assert(kCountersGroups == TAVO_SAMPLE_EXTRA);

// Clears `sample`, stores `pid` and fills the requested groups. `task` is the
// caller's handle (never released here), or null to obtain one for this call.
// `timestamp` 0 reads the clock once, when first needed. 0 or -1. A pass
// gives `once`, so that what stays unreadable pass after pass is said once;
// a single sample, asked by its caller, says every failure. With `unread`,
// what the caller may not read (TAVO_UNREAD_*) stays 0 and is named there
// instead of failing the sample. With `extra`, the extension groups of
// `flags` fill it too (cleared first, its pid stored, its size set to the
// whole record).
int32_t tavo_sample_internal(Context& ctx, tavo_task_sample* sample, uint64_t timestamp,
                             uint64_t flags, int32_t pid, const host::port_t* task,
                             ReportedOnce* once = nullptr, uint64_t* unread = nullptr,
                             tavo_task_extra* extra = nullptr);

int32_t sample_pid(Context& ctx, int32_t pid, tavo_task_sample* sample, uint64_t timestamp,
                   uint64_t flags, uint64_t* unread = nullptr, tavo_task_extra* extra = nullptr);
// Leaves `sample` untouched when `task` names no live process.
int32_t sample_task(Context& ctx, host::port_t task, tavo_task_sample* sample, uint64_t timestamp,
                    uint64_t flags, ReportedOnce* once = nullptr, uint64_t* unread = nullptr,
                    tavo_task_extra* extra = nullptr);
int32_t sample_task_and_pid(Context& ctx, host::port_t task, int32_t pid, tavo_task_sample* sample,
                            uint64_t timestamp, uint64_t flags);

}  // namespace tavo::sampling
