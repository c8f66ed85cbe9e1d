// Catches every process as its last thread exits and hands its final sums to
// user space through a ring buffer, so that a process that lived and died
// between two passes is still counted.
#include "host/linux/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "host/linux/process/task_exit_record.h"
#include "host/linux/process/task_sums.bpf.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_KTHREAD 0x00200000
#define SUM_ATTEMPTS 2

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 21); /* the reader sets its own size before load */
} exits SEC(".maps");

extern struct task_struct *bpf_task_acquire(struct task_struct *p) __ksym;
extern void bpf_task_release(struct task_struct *p) __ksym;

// Exits that found the ring buffer full: the reader reports them as lost.
__u64 lost_exits = 0;

// A process's record between its last thread's exit and that thread's last
// switch away: the thread still runs through the rest of its exit, and the
// scheduler brings its runtime up to date only at that switch (up to a tick
// behind at the tracepoint; with many short processes, percents of the CPU).
struct ending {
  struct tavo_exit_record e;
  __u64 thread_runtime_ns; /* the exiting thread's runtime at the tracepoint */
  __u32 tid;
};

// What a new entry of `endings` starts from. A tracing program can be
// preempted, so no per-CPU scratch: each exit is built in its own entry.
static const struct ending empty_ending;

// By the exiting thread's task_struct. Few at once: a thread stays here from
// its exit's tracepoint to its last switch.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 2048);
  __type(key, __u64);
  __type(value, struct ending);
} endings SEC(".maps");

#define TASK_DEAD 0x00000080
#define BPF_RB_NO_WAKEUP 1 /* uapi bpf.h: the kernel types here stand in for it */

// Nobody sleeps on the buffer: the reader drains it at its passes, so no
// record needs to wake anyone.
static __always_inline void hand_over(struct tavo_exit_record *e) {
  if (bpf_ringbuf_output(&exits, e, sizeof *e, BPF_RB_NO_WAKEUP) != 0)
    __sync_fetch_and_add(&lost_exits, 1);
}

// Fills *e for the process of `task`, its last thread. False when its leader
// cannot be held.
static __always_inline bool fill_record(struct task_struct *task, struct tavo_exit_record *e) {
  // The thread walk starts at the leader, first in the thread list; a
  // reference makes it a pointer the walk may start from.
  struct task_struct *leader = bpf_task_acquire(task->group_leader);
  if (!leader) return false;
  e->exit_boottime_ns = bpf_ktime_get_boot_ns();
  struct tavo_task_record *r = &e->task;
  __builtin_memset(r, 0, TAVO_TASK_RECORD_HEAD);
  r->pid = (__u32)leader->pid;
  struct signal_struct *sig = task->signal;
  if (bpf_core_field_exists(leader->thread_pid->ino)) r->pid_inode = leader->thread_pid->ino;
  r->start_boottime_ns = leader->start_boottime;
  r->prev_utime_ns = sig->prev_cputime.utime;
  r->prev_stime_ns = sig->prev_cputime.stime;
  if (!bpf_core_field_exists(sig->ioac)) r->flags |= TAVO_TASK_NO_IO;
  if (!bpf_core_field_exists(task->sched_info)) r->flags |= TAVO_TASK_NO_RUN_DELAY;
  if (!bpf_core_field_exists(sig->stats)) r->flags |= TAVO_TASK_NO_TASKSTATS;

  int torn = 1;
  for (int i = 0; i < SUM_ATTEMPTS && torn; i++) {
    r->name_len = 0;
    torn = sum_threads(leader, sig, r, false) != 0;
  }
  bpf_task_release(leader);
  if (torn) r->flags |= TAVO_TASK_TORN;
  if (r->name_len == 0) {
    r->flags |= TAVO_TASK_COMMAND_NAME;
    long n = bpf_probe_read_kernel_str(r->name, sizeof task->comm, task->comm);
    if (n > 1) r->name_len = (__u32)(n - 1);
  }
  __u32 len = r->name_len;
  if (len > TAVO_TASK_NAME_MAX - 1) len = TAVO_TASK_NAME_MAX - 1;
  r->name_len = len;
  r->size = TAVO_TASK_RECORD_HEAD + len;
  return true;
}

// The tracepoint runs before exit_mm() and says whether this thread is the
// group's last (kernels from 6.16 on): the executable is still there to name.
SEC("tp_btf/sched_process_exit")
int task_exit(unsigned long long *ctx) {
  struct task_struct *task = (struct task_struct *)ctx[0];
  bool group_dead = (bool)ctx[1];
  if (!group_dead || !task || (task->flags & PF_KTHREAD)) return 0;
  __u64 key = (__u64)task;
  struct ending *end = 0;
  if (bpf_map_update_elem(&endings, &key, &empty_ending, BPF_NOEXIST) == 0)
    end = bpf_map_lookup_elem(&endings, &key);
  if (end) {
    if (!fill_record(task, &end->e)) {
      bpf_map_delete_elem(&endings, &key);
      return 0;
    }
    end->thread_runtime_ns = task->se.sum_exec_runtime;
    end->tid = (__u32)task->pid;
    return 0;
  }
  // Without room to wait for the last switch, the record goes as it is.
  struct tavo_exit_record *e = bpf_ringbuf_reserve(&exits, sizeof *e, 0);
  if (!e) {
    __sync_fetch_and_add(&lost_exits, 1);
    return 0;
  }
  if (!fill_record(task, e)) {
    bpf_ringbuf_discard(e, BPF_RB_NO_WAKEUP);
    return 0;
  }
  bpf_ringbuf_submit(e, BPF_RB_NO_WAKEUP);
  return 0;
}

// The exiting thread's last switch: its runtime is final.
SEC("tp_btf/sched_switch")
int task_gone(unsigned long long *ctx) {
  struct task_struct *prev = (struct task_struct *)ctx[1];
  unsigned int prev_state = (unsigned int)ctx[3];
  if (!(prev_state & TASK_DEAD) || !prev) return 0;
  __u64 key = (__u64)prev;
  struct ending *end = bpf_map_lookup_elem(&endings, &key);
  if (!end) return 0;
  // Another thread at the same address would mean the entry outlived its
  // thread: its record still goes, as the tracepoint saw it.
  if (end->tid == (__u32)prev->pid) {
    __u64 now = prev->se.sum_exec_runtime;
    if (now > end->thread_runtime_ns) end->e.task.runtime_ns += now - end->thread_runtime_ns;
  }
  hand_over(&end->e);
  bpf_map_delete_elem(&endings, &key);
  return 0;
}
