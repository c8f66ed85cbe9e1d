/* One process as the task iterator writes it: shared by the BPF program
 * (task_counters.bpf.c) and the reader (task_records.cc). Counters are summed
 * over threads the way /proc and taskstats sum them; user and system time
 * come raw, with the scaling state /proc keeps, because /proc scales them on
 * every read (see cputime_split.h). */
#ifndef TAVO_TASK_RECORD_H
#define TAVO_TASK_RECORD_H

#ifndef __bpf__
#include <linux/types.h>
#endif

#define TAVO_TASK_NAME_MAX 256 /* a dentry name: NAME_MAX bytes and the NUL */

enum tavo_task_flags {
  TAVO_TASK_KTHREAD = 1u << 0, /* PF_KTHREAD */
  TAVO_TASK_EXITED = 1u << 1,  /* being reaped: gone by the time the record is read */
  TAVO_TASK_TORN = 1u << 2,    /* threads kept exiting through every retry: sums may be off */
  /* Counters this kernel does not keep (its configuration): they read 0. */
  TAVO_TASK_NO_IO = 1u << 3,         /* CONFIG_TASK_XACCT: storage bytes */
  TAVO_TASK_NO_RUN_DELAY = 1u << 4,  /* CONFIG_SCHED_INFO: run-queue wait of live threads */
  TAVO_TASK_NO_TASKSTATS = 1u << 5,  /* CONFIG_TASKSTATS: exited threads' switches and wait */
  /* Every thread has exited and the process is not yet reaped: its counters are final, and
     name holds the command name, its executable being gone. */
  TAVO_TASK_ZOMBIE = 1u << 6,
  /* Still alive but exiting, its memory (and with it the executable) already released: name
     holds the command name, as for a zombie. */
  TAVO_TASK_COMMAND_NAME = 1u << 7,
  /* The memory fields below were read (the memory program's records). */
  TAVO_TASK_MEMORY = 1u << 8,
  /* More descriptors than the program counts (TAVO_TASK_MAX_FDS): open_fds is that bound. */
  TAVO_TASK_FDS_CUT = 1u << 9,
};

#define TAVO_TASK_MAX_FDS (1u << 20)

struct tavo_task_record {
  __u32 size; /* bytes of this record: TAVO_TASK_RECORD_HEAD + name_len; records are unaligned */
  __u32 pid;
  __u32 flags;
  __u32 name_len; /* bytes of name, without a NUL; 0: no executable (nor, for a zombie, command) */
  __u64 pid_inode;
  __u64 start_boottime_ns;
  __u64 utime_ns; /* tick-sampled, summed */
  __u64 stime_ns;
  __u64 runtime_ns; /* the scheduler's exact total */
  __u64 prev_utime_ns; /* what /proc last reported, which it never goes below */
  __u64 prev_stime_ns;
  __u64 major_faults;
  __u64 read_bytes;
  __u64 write_bytes;
  __u64 voluntary_switches; /* as taskstats counts them: live threads only */
  __u64 run_delay_ns;       /* as taskstats: live threads and the exited ones' sum */
  /* TAVO_TASK_MEMORY: */
  __u64 minor_faults;         /* as /proc/<pid>/stat: every thread and the exited ones' sum */
  __u64 involuntary_switches; /* as taskstats, like voluntary_switches */
  __s64 rss_pages[4];         /* mm's counters: file, anon, swap entries, shmem; approximate */
  __u64 total_vm_pages;
  __u32 threads;
  __u32 open_fds;
  __u32 state;      /* the leader's __state */
  __u32 exit_state; /* and its exit_state */
  char name[TAVO_TASK_NAME_MAX];
};

#define TAVO_TASK_RECORD_HEAD ((__u32)__builtin_offsetof(struct tavo_task_record, name))

#endif
