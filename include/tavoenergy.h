/*
 * libtavoenergy: the difference of two tavo_task_sample records.
 */
#ifndef TAVOENERGY_H
#define TAVOENERGY_H

#include <stdint.h>

#include "tavosample.h"

#if defined(TAVO_BUILDING_ENERGY)
#define TAVO_ENERGY_EXPORT __attribute__((visibility("default")))
#else
#define TAVO_ENERGY_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes in `out` the record `now` with every counter replaced by its growth
 * since `before`: the power block, wait_state times, cpu_time_qos, the disk
 * fields, gpu_utilisation, task_energy, task_ptime, task_pset_switches and the
 * four network counters. Identity and non-counter fields (pid, name, age,
 * task_port, network.pid) and the reserved bytes come from `now`.
 *
 * A counter that went down (a reused pid, a counter reset) gives 0, never a
 * wrapped value, and sets bit TAVO_SUBTRACT_RESET_SEEN in *flag; *flag is
 * otherwise left as it is, so a caller that clears it before a series of
 * calls learns whether any of them saw a reset. `flag` may be null. `out` may
 * be the same record as `now` or `before`. Returns 0, or -1 with errno
 * EINVAL when a record pointer is null (then nothing is written). No C++
 * exception leaves it; it keeps no state and allocates nothing, so it may run
 * on any thread, as long as no other call writes the same records. */
#define TAVO_SUBTRACT_RESET_SEEN 0x01u
TAVO_ENERGY_EXPORT int32_t tavo_task_subtract(const tavo_task_sample *now,
                                              const tavo_task_sample *before,
                                              tavo_task_sample *out, uint8_t *flag);

#ifdef __cplusplus
}
#endif

#endif /* TAVOENERGY_H */
