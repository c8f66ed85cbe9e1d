/* The kernel's types as the BPF programs read them: only the members they
 * use, under preserve_access_index, so that libbpf relocates every access to
 * the running kernel's layout at load (CO-RE). Nothing here comes from the
 * build machine's kernel; members that a kernel may lack are tested with
 * bpf_core_field_exists before they are read, and a struct's ___suffix names
 * another layout of the same kernel type (the suffix is ignored when matching).
 * Member order and sizes here do not matter; names and kinds do. */
#ifndef TAVO_KERNEL_TYPES_H
#define TAVO_KERNEL_TYPES_H

#ifndef __bpf__
#error "kernel_types.h is for the BPF programs only"
#endif

typedef signed char __s8;
typedef unsigned char __u8;
typedef short __s16;
typedef unsigned short __u16;
typedef int __s32;
typedef unsigned int __u32;
typedef long long __s64;
typedef unsigned long long __u64;
typedef __u16 __be16;
typedef __u32 __be32;
typedef __u32 __wsum;
typedef _Bool bool;
#define true 1
#define false 0

/* UAPI values (include/uapi/linux/bpf.h): fixed by the kernel's ABI. */
enum tavo_bpf_map_type {
  BPF_MAP_TYPE_HASH = 1,
  BPF_MAP_TYPE_PERCPU_ARRAY = 6,
  BPF_MAP_TYPE_SK_STORAGE = 24,
  BPF_MAP_TYPE_RINGBUF = 27,
};
/* The context of cgroup socket programs: passed on to helpers, never read. */
struct bpf_sock;
enum tavo_bpf_map_flags {
  BPF_ANY = 0,
  BPF_NOEXIST = 1,
  BPF_F_NO_PREALLOC = 1,
  BPF_LOCAL_STORAGE_GET_F_CREATE = 1,
};
/* bpf_iter_task_new's modes (kernel/bpf/task_iter.c). */
enum tavo_bpf_iter_task_mode {
  BPF_TASK_ITER_ALL_PROCS = 0,
  BPF_TASK_ITER_ALL_THREADS = 1,
  BPF_TASK_ITER_PROC_THREADS = 2,
};

/* The test build of the programs names the optional members as no kernel
 * does, so that their fallbacks run on this kernel. */
#ifdef TAVO_BPF_TEST_ABSENT
#define ioac tavo_absent_ioac
#define sched_info tavo_absent_sched_info
#define stats tavo_absent_stats
#define ino tavo_absent_ino
#endif

#pragma clang attribute push(__attribute__((preserve_access_index)), apply_to = record)

struct seq_file;
struct bpf_iter_meta {
  struct seq_file *seq;
};

/* The open-coded task iterator's state: its size is the kernel's ABI. */
struct bpf_iter_task {
  __u64 __opaque[3];
} __attribute__((aligned(8)));

struct qstr {
  const unsigned char *name;
};
struct dentry {
  struct qstr d_name;
};
struct path {
  struct dentry *dentry;
};
struct file {
  struct path f_path;
};
/* mm->rss_stat's counters: `count` is the approximate total, without the
 * per-CPU deltas not yet folded in. */
struct percpu_counter {
  __s64 count;
};
struct mm_struct {
  struct file *exe_file;
  unsigned long total_vm;
  struct percpu_counter rss_stat[4]; /* MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES */
};
struct fdtable {
  unsigned int max_fds;
  unsigned long *open_fds;
};
struct files_struct {
  struct fdtable *fdt;
};

/* Before pidfs (6.9) a struct pid numbers no inode. */
struct pid {
  __u64 ino;
};

/* Present with CONFIG_TASK_XACCT. */
struct task_io_accounting {
  __u64 read_bytes;
  __u64 write_bytes;
};
/* Present with CONFIG_SCHED_INFO. */
struct sched_info {
  unsigned long long run_delay;
};
struct sched_entity {
  __u64 sum_exec_runtime;
};
struct prev_cputime {
  __u64 utime;
  __u64 stime;
};
/* Present with CONFIG_TASKSTATS (signal_struct's stats). */
struct taskstats {
  __u64 nvcsw;
  __u64 nivcsw;
  __u64 cpu_delay_total;
};

/* seqlock_t is an unnamed struct in the kernel: its members alone match. */
struct tavo_seqcount {
  unsigned int sequence;
};
struct tavo_seqcount_spinlock {
  struct tavo_seqcount seqcount;
};
struct tavo_seqlock {
  struct tavo_seqcount_spinlock seqcount;
};

struct signal_struct {
  int nr_threads;
  struct tavo_seqlock stats_lock;
  __u64 utime;
  __u64 stime;
  unsigned long long sum_sched_runtime;
  unsigned long maj_flt;
  unsigned long min_flt;
  struct task_io_accounting ioac;
  struct prev_cputime prev_cputime;
  struct taskstats *stats;
};

struct task_struct {
  unsigned int __state;
  unsigned int flags;
  int exit_state;
  int pid;
  int tgid;
  struct task_struct *group_leader;
  struct pid *thread_pid;
  struct signal_struct *signal;
  struct mm_struct *mm;
  __u64 utime;
  __u64 stime;
  __u64 start_boottime;
  unsigned long nvcsw;
  unsigned long nivcsw;
  unsigned long maj_flt;
  unsigned long min_flt;
  struct files_struct *files;
  struct sched_entity se;
  struct sched_info sched_info;
  struct task_io_accounting ioac;
  char comm[16];
};

struct bpf_iter__task {
  struct bpf_iter_meta *meta;
  struct task_struct *task;
};

struct ns_common {
  unsigned int inum;
};
struct net {
  struct ns_common ns;
};
/* possible_net_t is an unnamed struct too. */
struct tavo_possible_net {
  struct net *net;
};
struct sock_common {
  unsigned short skc_family;
  volatile unsigned char skc_state;
  struct tavo_possible_net skc_net;
};
struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
  struct socket *sk_socket;
};

struct inode {
  unsigned long i_ino;
};
struct file___sock {
  struct inode *f_inode;
};
struct socket {
  struct file___sock *file;
};
struct tcp_sock {
  __u64 bytes_received;
  __u64 bytes_acked;
  __u64 bytes_sent;    /* 4.19+, as bytes_retrans */
  __u64 bytes_retrans;
  __u32 snd_nxt;
  __u32 rcv_nxt;
  __u32 copied_seq;
  __u32 write_seq;
  __u32 snd_una;
  __u32 data_segs_in;
  __u32 data_segs_out;
};
struct udp_sock;
/* The socket iterators' contexts: a socket of the reader's namespace. */
struct bpf_iter__tcp {
  struct bpf_iter_meta *meta;
  struct sock_common *sk_common;
};
struct bpf_iter__udp {
  struct bpf_iter_meta *meta;
  struct udp_sock *udp_sk;
};

#pragma clang attribute pop

#endif
