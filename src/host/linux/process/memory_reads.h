// The /proc reads of the memory and the proportional-size groups that stat
// does not answer: a process's descriptors counted, and smaps_rollup.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

// Entries of the directory `name` under `root_fd` (a process's fd directory),
// "." and ".." aside, by getdents64 alone: no entry is stat'ed. -errno when
// the directory cannot be opened or read.
int64_t count_directory_entries(int root_fd, const char* name);

// The size of the directory `name` under `root_fd` as one statx reports it:
// on /proc from Linux 6.2 a fd directory's count of open descriptors, with no
// open and no listing (and no permission beyond the lookup). -errno when it
// cannot be looked up.
int64_t descriptors_by_size(int root_fd, const char* name);

// /proc/<pid>/smaps_rollup of `pid` under `root_fd`. The kernel walks the
// process's page tables under its memory lock to answer: milliseconds for a
// large process, during which its own page faults wait.
kern_return_t read_smaps_rollup(int root_fd, int32_t pid, SmapsRollup* out);

}  // namespace tavo::host::linux_backend
