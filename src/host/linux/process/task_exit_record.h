/* One process's final counters as the exit hook (task_exits.bpf.c) hands them
 * to its reader (task_exits.cc) through a ring buffer: the iterator's record
 * (task_record.h), summed the same way, and when the process ended. */
#ifndef TAVO_TASK_EXIT_RECORD_H
#define TAVO_TASK_EXIT_RECORD_H

#include "host/linux/process/task_record.h"

struct tavo_exit_record {
  __u64 exit_boottime_ns; /* CLOCK_BOOTTIME when its last thread exited */
  struct tavo_task_record task; /* task.size counts its name as the iterator's does */
};

#endif
