// Sampling of one process into one record.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "sampling/context.h"
#include "tavosample.h"

namespace tavo::sampling {

inline constexpr uint64_t kTaskPortGroups = TAVO_SAMPLE_CPU | TAVO_SAMPLE_GPU | TAVO_SAMPLE_WAIT;
inline constexpr uint64_t kPowerGroups = TAVO_SAMPLE_CPU | TAVO_SAMPLE_GPU;
inline constexpr uint64_t kRusageGroups = TAVO_SAMPLE_AGE | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK;

// Clears `sample`, stores `pid` and fills the requested groups. `task` is the
// caller's handle (never released here), or null to obtain one for this call.
// `timestamp` 0 reads the clock once, when first needed. 0 or -1. A pass
// gives `once`, so that what stays unreadable pass after pass is said once;
// a single sample, asked by its caller, says every failure. With `unread`,
// what the caller may not read (TAVO_UNREAD_*) stays 0 and is named there
// instead of failing the sample.
int32_t tavo_sample_internal(Context& ctx, tavo_task_sample* sample, uint64_t timestamp,
                             uint64_t flags, int32_t pid, const host::port_t* task,
                             ReportedOnce* once = nullptr, uint64_t* unread = nullptr);

int32_t sample_pid(Context& ctx, int32_t pid, tavo_task_sample* sample, uint64_t timestamp,
                   uint64_t flags, uint64_t* unread = nullptr);
// Leaves `sample` untouched when `task` names no live process.
int32_t sample_task(Context& ctx, host::port_t task, tavo_task_sample* sample, uint64_t timestamp,
                    uint64_t flags, ReportedOnce* once = nullptr, uint64_t* unread = nullptr);
int32_t sample_task_and_pid(Context& ctx, host::port_t task, int32_t pid, tavo_task_sample* sample,
                            uint64_t timestamp, uint64_t flags);

}  // namespace tavo::sampling
