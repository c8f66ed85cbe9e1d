/* A process's sums over its threads, as /proc and taskstats form them:
 * shared by the task iterator (task_counters.bpf.c) and the exit hook
 * (task_exits.bpf.c), so that a process's final counters continue the ones
 * the iterator reported while it lived. */
#ifndef TAVO_TASK_SUMS_BPF_H
#define TAVO_TASK_SUMS_BPF_H

#include "host/linux/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "host/linux/process/task_record.h"

extern int bpf_iter_task_new(struct bpf_iter_task *it, struct task_struct *task,
                             unsigned int flags) __weak __ksym;
extern struct task_struct *bpf_iter_task_next(struct bpf_iter_task *it) __weak __ksym;
extern void bpf_iter_task_destroy(struct bpf_iter_task *it) __weak __ksym;

static __always_inline void read_name(struct mm_struct *mm, struct tavo_task_record *r) {
  if (!mm) return;
  struct file *exe = mm->exe_file;
  if (!exe) return;
  const unsigned char *name = exe->f_path.dentry->d_name.name;
  if (!name) return;
  long n = bpf_probe_read_kernel_str(r->name, sizeof r->name, name);
  if (n > 1) r->name_len = (__u32)(n - 1);
}

static __always_inline unsigned int stats_sequence(struct signal_struct *sig) {
  // A fresh load each time: the compiler must not merge the two reads.
  return *(volatile unsigned int *)&sig->stats_lock.seqcount.seqcount.sequence;
}

// One thread's part of its process's sums.
static __always_inline void add_thread(struct task_struct *t, struct tavo_task_record *r,
                                       bool memory) {
  r->utime_ns += t->utime;
  r->stime_ns += t->stime;
  r->runtime_ns += t->se.sum_exec_runtime;
  r->major_faults += t->maj_flt;
  if (memory) r->minor_faults += t->min_flt;
  if (bpf_core_field_exists(t->ioac)) {
    r->read_bytes += t->ioac.read_bytes;
    r->write_bytes += t->ioac.write_bytes;
  }
  // taskstats leaves out threads that have exited but are not yet reaped,
  // a zombie leader among them.
  if (t->exit_state == 0) {
    r->voluntary_switches += t->nvcsw;
    if (memory) r->involuntary_switches += t->nivcsw;
    if (bpf_core_field_exists(t->sched_info)) r->run_delay_ns += t->sched_info.run_delay;
    if (r->name_len == 0) read_name(t->mm, r);
  }
}

// Fields are read by direct loads, which the verifier turns into faulting
// loads that read 0 where a pointer has gone bad: cheaper than a helper call
// per field.

// The process's sums, as /proc/<pid>/stat, /proc/<pid>/io and taskstats form
// them. Exiting threads move their counters into signal_struct under
// stats_lock, so a sum taken between two equal even sequence values counts
// each thread once.
static __always_inline int sum_threads(struct task_struct *leader, struct signal_struct *sig,
                                       struct tavo_task_record *r, bool memory) {
  unsigned int before = stats_sequence(sig);
  if (before & 1) return -1;
  r->utime_ns = sig->utime;
  r->stime_ns = sig->stime;
  r->runtime_ns = sig->sum_sched_runtime;
  r->major_faults = sig->maj_flt;
  if (bpf_core_field_exists(sig->ioac)) {
    r->read_bytes = sig->ioac.read_bytes;
    r->write_bytes = sig->ioac.write_bytes;
  }
  struct taskstats *ts = 0;
  if (bpf_core_field_exists(sig->stats)) ts = sig->stats;
  r->voluntary_switches = ts ? ts->nvcsw : 0;
  r->run_delay_ns = ts ? ts->cpu_delay_total : 0;
  if (memory) {
    r->minor_faults = sig->min_flt;
    r->involuntary_switches = ts ? ts->nivcsw : 0;
  }

  struct bpf_iter_task it;
  struct task_struct *t;
  bpf_iter_task_new(&it, leader, BPF_TASK_ITER_PROC_THREADS);
  while ((t = bpf_iter_task_next(&it))) add_thread(t, r, memory);
  bpf_iter_task_destroy(&it);
  return stats_sequence(sig) == before ? 0 : -1;
}

#endif
