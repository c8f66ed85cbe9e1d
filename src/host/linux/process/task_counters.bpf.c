// Walks the kernel's task list and writes one tavo_task_record per process,
// at its leader's visit; other threads are summed into it there.
#include "host/linux/bpf/kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "host/linux/process/task_record.h"
#include "host/linux/process/task_sums.bpf.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_KTHREAD 0x00200000
#define EXIT_DEAD 0x10 /* include/linux/sched.h */
#define EXIT_ZOMBIE 0x20
// Thread exits that may race one process's sums before it is marked torn.
#define SUM_ATTEMPTS 2

// The descriptors of a table: its open_fds bitmap's bits, eight words a turn.
struct fd_walk {
  unsigned long *bits;
  __u32 words;
  __u32 count;
};

static long count_fd_words(__u32 i, void *ctx) {
  struct fd_walk *w = ctx;
  __u64 chunk[8] = {};
  __u32 at = i * 8;
  if (at >= w->words) return 1;
  if (bpf_probe_read_kernel(chunk, sizeof chunk, w->bits + at) != 0) return 1;
  // The bitmap ends at `words`: what lies past it is not this table's.
  for (int k = 0; k < 8; k++)
    if (at + k < w->words) w->count += __builtin_popcountll(chunk[k]);
  return 0;
}

static __always_inline void read_fds(struct task_struct *task, struct tavo_task_record *r) {
  struct files_struct *files = task->files;
  if (!files) return;
  struct fdtable *fdt = files->fdt;
  if (!fdt) return;
  __u32 max = fdt->max_fds;
  if (max > TAVO_TASK_MAX_FDS) {
    max = TAVO_TASK_MAX_FDS;
    r->flags |= TAVO_TASK_FDS_CUT;
  }
  struct fd_walk w = {.bits = fdt->open_fds, .words = (max + 63) / 64, .count = 0};
  if (!w.bits) return;
  // Most tables are the first one, of one word (64 descriptors): read inline,
  // without a loop's call per process.
  if (w.words == 1) {
    __u64 word = 0;
    if (bpf_probe_read_kernel(&word, sizeof word, w.bits) == 0)
      r->open_fds = __builtin_popcountll(word);
    return;
  }
  bpf_loop((w.words + 7) / 8, count_fd_words, &w, 0);
  r->open_fds = w.count;
}

// What the leader's memory and tables say of the whole process.
static __always_inline void read_memory(struct task_struct *task, struct signal_struct *sig,
                                        struct tavo_task_record *r) {
  r->flags |= TAVO_TASK_MEMORY;
  r->threads = (__u32)sig->nr_threads;
  r->state = task->__state;
  r->exit_state = (__u32)task->exit_state;
  struct mm_struct *mm = task->mm;
  if (mm) {
    r->total_vm_pages = mm->total_vm;
    // Constant indices: CO-RE relocates them by the kernel's size of the
    // counter, which a computed index would not be.
    r->rss_pages[0] = mm->rss_stat[0].count;
    r->rss_pages[1] = mm->rss_stat[1].count;
    r->rss_pages[2] = mm->rss_stat[2].count;
    r->rss_pages[3] = mm->rss_stat[3].count;
  }
  read_fds(task, r);
}

// Both programs are this one, specialised: the memory program also reads the
// memory, descriptor and state fields, which a pass without them does not pay for.
static __always_inline int write_record(struct bpf_iter__task *ctx, bool memory) {
  struct seq_file *seq = ctx->meta->seq;
  struct task_struct *task = ctx->task;
  if (!task || task->pid != task->tgid || task->pid <= 0) return 0;

  struct tavo_task_record r = {};
  r.pid = (__u32)task->pid;
  if (task->flags & PF_KTHREAD) r.flags |= TAVO_TASK_KTHREAD;
  struct signal_struct *sig = task->signal;
  // A zombie is still there, with its final counters, until its parent reaps it.
  if ((task->exit_state & (EXIT_ZOMBIE | EXIT_DEAD)) && sig->nr_threads <= 1)
    r.flags |= (task->exit_state & EXIT_DEAD) ? TAVO_TASK_EXITED : TAVO_TASK_ZOMBIE;
  // Kernels before pidfs (6.9) number no pids; /proc names them by start time alone there.
  if (bpf_core_field_exists(task->thread_pid->ino)) r.pid_inode = task->thread_pid->ino;
  r.start_boottime_ns = task->start_boottime;
  r.prev_utime_ns = sig->prev_cputime.utime;
  r.prev_stime_ns = sig->prev_cputime.stime;
  // What this kernel does not count reads as 0, and the record says so.
  if (!bpf_core_field_exists(sig->ioac)) r.flags |= TAVO_TASK_NO_IO;
  if (!bpf_core_field_exists(task->sched_info)) r.flags |= TAVO_TASK_NO_RUN_DELAY;
  if (!bpf_core_field_exists(sig->stats)) r.flags |= TAVO_TASK_NO_TASKSTATS;

  int torn = 1;
  for (int i = 0; i < SUM_ATTEMPTS && torn; i++) {
    r.name_len = 0;
    torn = sum_threads(task, sig, &r, memory) != 0;
  }
  if (torn) r.flags |= TAVO_TASK_TORN;
  if (memory) read_memory(task, sig, &r);
  // A process on its way out has released its memory, and with it the
  // executable, before it becomes a zombie: named by its command all the
  // same, so that no pass between the two leaves it out.
  if (!(r.flags & (TAVO_TASK_ZOMBIE | TAVO_TASK_KTHREAD | TAVO_TASK_EXITED)) && r.name_len == 0)
    r.flags |= TAVO_TASK_COMMAND_NAME;
  if (r.flags & (TAVO_TASK_ZOMBIE | TAVO_TASK_COMMAND_NAME)) {
    r.name_len = 0;
    long n = bpf_probe_read_kernel_str(r.name, sizeof task->comm, task->comm);
    if (n > 1) r.name_len = (__u32)(n - 1);
  }
  if (r.flags & TAVO_TASK_KTHREAD) r.name_len = 0;

  __u64 len = r.name_len;
  // Keeps the bound check on the register that is passed (clang may test a copy).
  asm volatile("" : "+r"(len));
  if (len > TAVO_TASK_NAME_MAX - 1) len = TAVO_TASK_NAME_MAX - 1;
  __u64 size = TAVO_TASK_RECORD_HEAD + len;
  r.size = (__u32)size;
  bpf_seq_write(seq, &r, size);
  return 0;
}

SEC("iter/task")
int task_counters(struct bpf_iter__task *ctx) { return write_record(ctx, false); }

SEC("iter/task")
int task_counters_memory(struct bpf_iter__task *ctx) { return write_record(ctx, true); }
