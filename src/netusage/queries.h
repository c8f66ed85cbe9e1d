// The two reads of the tracker's table: one pid with a rate-limited refresh,
// and the bulk merge into sorted records that also prunes the table. Both need
// a started tracker; neither starts it.
#pragma once

#include <cstdint>
#include <vector>

#include "netusage/tracker.h"
#include "tavosample.h"

namespace tavo::netusage {

// On update_queue only.
void refresh_if_due(Tracker& tracker, uint64_t timestamp);

// Orders table values by pid: the first pid minus the second, in 32 bits.
int32_t compare_usage_by_pid(const network_usage* a, const network_usage* b);

// Writes the 40-byte record of `pid` to *out, or leaves *out as it was.
void get_network_usage_pid(Tracker& tracker, int32_t pid, network_usage* out, uint64_t timestamp);

// The totals of the process instance on `pid`, as the last refresh left
// them: false, *out untouched, when there are none or they belong to an
// earlier process on the pid. Refreshes nothing.
bool get_network_totals(Tracker& tracker, int32_t pid, network_usage* out);

// Moves the totals of instances that have gone since the last call into
// *out (cleared first), oldest first.
void take_gone_totals(Tracker& tracker, std::vector<network_usage>* out);

// Every live instance's totals into *out (cleared first), sorted by pid.
void copy_totals(Tracker& tracker, std::vector<network_usage>* out);

// Drops records and totals of instances that another process has replaced
// on their pid, and totals of instances that have gone.
void drop_other_instances(Tracker& tracker);

// Refreshes, drops what belongs to other instances, then copies each known pid's record into the `network` field of
// the matching record of `records` (sorted by pid) and removes the pids that
// `records` does not hold. Null `records`: the refresh only.
void get_network_usage(Tracker& tracker, tavo_task_sample* records, int32_t count);

}  // namespace tavo::netusage
