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

// The tracepoint runs before exit_mm() and says whether this thread is the
// group's last (kernels from 6.16 on): the executable is still there to name.
SEC("tp_btf/sched_process_exit")
int task_exit(unsigned long long *ctx) {
  struct task_struct *task = (struct task_struct *)ctx[0];
  bool group_dead = (bool)ctx[1];
  if (!group_dead || !task || (task->flags & PF_KTHREAD)) return 0;
  // The thread walk starts at the leader, first in the thread list; a
  // reference makes it a pointer the walk may start from.
  struct task_struct *leader = bpf_task_acquire(task->group_leader);
  if (!leader) return 0;

  struct tavo_exit_record *e = bpf_ringbuf_reserve(&exits, sizeof *e, 0);
  if (!e) {
    __sync_fetch_and_add(&lost_exits, 1);
    bpf_task_release(leader);
    return 0;
  }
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
  bpf_ringbuf_submit(e, 0);
  bpf_task_release(leader);
  return 0;
}
