/*
 * libtavosample: per-process resource sampling.
 *
 * One call walks every process on the host and stores, per process, one
 * fixed-layout 408-byte record sorted by pid. Callers keep successive sets and
 * ask for per-process differences (see tavoenergy.h for the record difference).
 *
 * Units on Linux:
 *   - every time in a record is in nanoseconds;
 *   - every clock value (the timestamp arguments, `age`) is CLOCK_BOOTTIME in
 *     nanoseconds, the clock against which the kernel measures process start
 *     times. A timestamp argument of 0 asks the library to read the clock.
 *
 * Both record layouts are binary interfaces: every offset below is fixed, and
 * the reserved bytes are always zero.
 *
 * Thread safety: every function may be called from any thread. Two calls
 * must never fill the same record, and a sample set is used by one thread at
 * a time (sets carry no lock); passes over different sets may run at once.
 * The process-wide state (the set-up of the first set, the network tracker)
 * is started once, behind its own guard. The library is not fork-safe while
 * the network tracker runs (it owns worker threads from then on).
 *
 * Errors: no function lets a C++ exception out. Where a function below says
 * "errno", its failure result comes with errno set to:
 *   EINVAL  a pointer argument it needs is null (nothing else is done);
 *   ENOMEM  memory ran out inside the library;
 *   EAGAIN  a worker thread of the network tracker could not be started;
 *   EIO     another internal error.
 * Functions without a result report these through errno alone. A failure of
 * the host (a process that ended, a file it may not read) gives the failure
 * result with a diagnostic on standard error (or to the caller's handler,
 * see tavo_set_diagnostic_handler), and errno is then whatever the
 * last system call left. errno is never cleared on success: clear it before
 * a call to tell one of these apart. A few failures stop the process with a
 * message on standard error: they are named below.
 *
 * Ownership: the caller owns the records it passes in and every sample set
 * (from tavo_samples_init to tavo_samples_destroy); a set owns its record
 * array and its port table. No function keeps a pointer it was given after it
 * returns.
 */
#ifndef TAVOSAMPLE_H
#define TAVOSAMPLE_H

#include <stddef.h>
#include <stdint.h>

#if defined(TAVO_BUILDING_LIBRARY)
#define TAVO_EXPORT __attribute__((visibility("default")))
#else
#define TAVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Flag groups: fields of groups not requested stay zero. */
#define TAVO_SAMPLE_NAME 0x01ULL
#define TAVO_SAMPLE_AGE 0x02ULL
#define TAVO_SAMPLE_CPU 0x04ULL
#define TAVO_SAMPLE_NETWORK 0x08ULL
#define TAVO_SAMPLE_DISK 0x10ULL
#define TAVO_SAMPLE_GPU 0x20ULL
#define TAVO_SAMPLE_WAIT 0x80ULL
#define TAVO_SAMPLE_ALL                                                                \
  (TAVO_SAMPLE_NAME | TAVO_SAMPLE_AGE | TAVO_SAMPLE_CPU | TAVO_SAMPLE_NETWORK |        \
   TAVO_SAMPLE_DISK | TAVO_SAMPLE_GPU | TAVO_SAMPLE_WAIT)
/* Not a record group: a set made with it also keeps the processes that
 * exited between its passes (see tavo_samples_num_exited). Not in
 * TAVO_SAMPLE_ALL. */
#define TAVO_SAMPLE_EXITS 0x100ULL
/* Groups of the extension record (tavo_task_extra), outside TAVO_SAMPLE_ALL:
 * MEMORY fills resident and virtual memory, swap, threads, descriptors,
 * minor faults, involuntary switches and the state; PSS adds the
 * proportional and unique set sizes, which walk the process's page tables
 * (see the README for their cost): ask for it only where it is needed. */
#define TAVO_SAMPLE_MEMORY 0x200ULL
#define TAVO_SAMPLE_PSS 0x400ULL
#define TAVO_SAMPLE_EXTRA (TAVO_SAMPLE_MEMORY | TAVO_SAMPLE_PSS)

/* Per-process traffic counters, 40 bytes: payload bytes, and packets (TCP
 * segments; with the BPF source, UDP datagrams too). In a record, per process
 * each counter is the largest value any one of its sockets reported; see
 * tavo_network_totals for the sum over all of them. */
typedef struct network_usage {
  int32_t pid;           /* 0: owner pid; the whole block is 0 when unknown */
  uint32_t reserved0;    /* 4: always zero */
  uint64_t rx_packets;   /* 8 */
  uint64_t tx_packets;   /* 16 */
  uint64_t rx_bytes;     /* 24 */
  uint64_t tx_bytes;     /* 32 */
} network_usage;

/* CPU counters, a 48-byte block packed at offset 132 of the record. */
#pragma pack(push, 4)
typedef struct tavo_power_info {
  uint64_t total_user;                 /* ns of user time, exited threads included */
  uint64_t total_system;               /* ns of system time */
  uint64_t task_interrupt_wakeups;     /* voluntary context switches */
  uint64_t task_platform_idle_wakeups; /* 0 on Linux: no source */
  uint64_t task_timer_wakeups_bin_1;   /* 0 on Linux: no source */
  uint64_t task_timer_wakeups_bin_2;   /* 0 on Linux: no source */
} tavo_power_info;
#pragma pack(pop)

typedef struct tavo_wait_state_info {
  uint64_t total_wait_state_time;     /* ns spent runnable, waiting for a CPU */
  uint64_t total_wait_sfi_state_time; /* 0 on Linux: no forced-idle time */
  uint32_t reserved[4];               /* always zero */
} tavo_wait_state_info;

/* One process, 408 bytes, 8-byte aligned. */
typedef struct tavo_task_sample {
  int32_t pid;         /* 0: -1 marks a slot whose sampling failed */
  char name[128];      /* 4: executable name, NUL-terminated, "kernel_task" for pid 0 */
  tavo_power_info power; /* 132: CPU group */
  uint32_t reserved0;  /* 180: always zero */
  network_usage network;           /* 184: NETWORK group */
  tavo_wait_state_info wait_state; /* 224: WAIT group */
  uint64_t cpu_time_qos[7];        /* 256: CPU group; Linux keeps no per-class
                                      time: all of it is in element 0 */
  uint64_t diskio_bytesread;       /* 312: DISK group, bytes read from storage */
  uint64_t diskio_byteswritten;    /* 320: DISK group, bytes written to storage */
  uint64_t pageins;                /* 328: DISK group, major faults */
  uint64_t gpu_utilisation;        /* 336: GPU group, ns of DRM engine time */
  uint64_t reserved1[3];           /* 344: always zero */
  uint64_t task_energy;            /* 368: CPU group, nJ: share of the machine's
                                      energy since the library first read this
                                      process instance (tavo_energy_source) */
  uint64_t task_ptime;             /* 376: CPU group, ns on performance cores */
  uint64_t task_pset_switches;     /* 384: CPU group; 0 on Linux */
  uint64_t age;                    /* 392: AGE group, clock minus process start, ns */
  uint32_t *task_port;             /* 400: slot in the set's port table, or null */
} tavo_task_sample;

/* The extension record: what the fixed record has no room for, one per
 * process beside it. Sizes are in bytes; counters (minor_faults,
 * involuntary_switches) count since the process started, exited threads
 * included, and a difference of two sets holds their growth; the others are
 * gauges, and a difference holds the newer value. Fields of groups not
 * requested stay zero. The record grows at its end only: `size` says how
 * many of its bytes the library filled, so that a caller built against an
 * older header reads what it knows. */
typedef struct tavo_task_extra {
  uint32_t size;                 /* 0: bytes filled, sizeof(tavo_task_extra) or less */
  int32_t pid;                   /* 4: the record's pid */
  uint64_t resident_anon;        /* 8: MEMORY, resident anonymous memory */
  uint64_t resident_file;        /* 16: MEMORY, resident file-backed memory */
  uint64_t resident_shared;      /* 24: MEMORY, resident shared memory (shmem, tmpfs) */
  uint64_t swap;                 /* 32: MEMORY, swapped out */
  uint64_t virtual_size;         /* 40: MEMORY, mapped address space */
  uint64_t threads;              /* 48: MEMORY, live threads */
  uint64_t open_fds;             /* 56: MEMORY, open file descriptors */
  uint64_t minor_faults;         /* 64: MEMORY, counter */
  uint64_t involuntary_switches; /* 72: MEMORY, counter: preemptions */
  uint64_t state;                /* 80: MEMORY, the state letter of ps (R, S, D, Z, T, t, I, X, P) */
  uint64_t proportional_size;    /* 88: PSS, resident memory with shared pages divided by sharers */
  uint64_t unique_size;          /* 96: PSS, private resident pages (clean and dirty) */
} tavo_task_extra;

/* A sample set: owned by the caller from tavo_samples_init to
 * tavo_samples_destroy. */
typedef struct tavo_samples {
  int32_t num_tasks;       /* valid records at the start of tasks */
  int32_t max_tasks;       /* records tasks has room for */
  uint64_t flags;          /* flag groups given at creation */
  tavo_task_sample *tasks; /* record array, null until first allocated */
  uint32_t *task_ports;    /* null, or the port table (see tavo_samples_keep_ports) */
  /* The extension records, index for index with tasks; the library's own:
   * read them through tavo_samples_get_extra. Read only when `flags` holds
   * TAVO_SAMPLE_MEMORY or TAVO_SAMPLE_PSS; a set built by hand with those
   * flags must hold null here (it then has no extension records). */
  tavo_task_extra *extras;
} tavo_samples;

/* Compile-time layout checks, in both languages. */
#ifdef __cplusplus
#define TAVO_STATIC_ASSERT(c, m) static_assert(c, m)
#define TAVO_ALIGNOF(t) alignof(t)
#else
#define TAVO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#define TAVO_ALIGNOF(t) _Alignof(t)
#endif
TAVO_STATIC_ASSERT(sizeof(network_usage) == 40, "network_usage is 40 bytes");
TAVO_STATIC_ASSERT(offsetof(network_usage, rx_packets) == 8, "rx_packets at 8");
TAVO_STATIC_ASSERT(offsetof(network_usage, tx_bytes) == 32, "tx_bytes at 32");
TAVO_STATIC_ASSERT(sizeof(tavo_power_info) == 48, "power block is 48 bytes");
TAVO_STATIC_ASSERT(sizeof(tavo_wait_state_info) == 32, "wait_state is 32 bytes");
TAVO_STATIC_ASSERT(sizeof(tavo_task_sample) == 408, "tavo_task_sample is 408 bytes");
TAVO_STATIC_ASSERT(TAVO_ALIGNOF(tavo_task_sample) == 8, "tavo_task_sample is 8-aligned");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, name) == 4, "name at 4");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, power) == 132, "power at 132");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, network) == 184, "network at 184");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, wait_state) == 224, "wait_state at 224");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, cpu_time_qos) == 256, "cpu_time_qos at 256");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, diskio_bytesread) == 312, "diskio at 312");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, gpu_utilisation) == 336, "gpu at 336");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, reserved1) == 344, "reserved at 344");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, task_energy) == 368, "task_energy at 368");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, age) == 392, "age at 392");
TAVO_STATIC_ASSERT(offsetof(tavo_task_sample, task_port) == 400, "task_port at 400");
TAVO_STATIC_ASSERT(sizeof(void *) == 8, "64-bit hosts only");
TAVO_STATIC_ASSERT(sizeof(tavo_task_extra) == 104, "tavo_task_extra is 104 bytes");
TAVO_STATIC_ASSERT(offsetof(tavo_task_extra, resident_anon) == 8, "resident_anon at 8");
TAVO_STATIC_ASSERT(offsetof(tavo_task_extra, unique_size) == 96, "unique_size at 96");

/* Single process. Fills *sample with the groups in `flags` for one process,
 * named by pid, by task handle, or by both (the handle then serves the CPU,
 * GPU and WAIT groups, the pid the others; they are not checked against each
 * other). `timestamp` 0 reads the clock.
 *
 * Result: 0 on success. -1 with errno (EINVAL for a null `sample`, ENOMEM,
 * EAGAIN, EIO), or -1 with a diagnostic on standard error when the process
 * cannot be read; the record then holds only what the steps before the
 * failure wrote. tavo_sample_task leaves the record untouched, with no
 * diagnostic, when the handle names no live process. The handle stays the
 * caller's: these calls never release it. */
TAVO_EXPORT int32_t tavo_sample_pid(int32_t pid, tavo_task_sample *sample, uint64_t timestamp,
                                    uint64_t flags);
TAVO_EXPORT int32_t tavo_sample_task(uint32_t task, tavo_task_sample *sample, uint64_t timestamp,
                                     uint64_t flags);
TAVO_EXPORT int32_t tavo_sample_task_and_pid(uint32_t task, int32_t pid, tavo_task_sample *sample,
                                             uint64_t timestamp, uint64_t flags);

/* Single process, with the extension record and without the rights to read
 * all of it (another user's process, without root): as tavo_sample_pid and
 * tavo_sample_task, with two optional outputs.
 *
 * `extra`, when not null, gets the extension groups of `flags`
 * (TAVO_SAMPLE_MEMORY, TAVO_SAMPLE_PSS). The caller sets extra->size to the
 * bytes it has room for (sizeof(tavo_task_extra)); the library fills at most
 * that many, zeroes the rest of what it knows, and stores in size what it
 * filled. A null `extra` leaves the extension groups unread.
 *
 * `unread`, when not null, keeps a field the caller may not read from failing
 * the sample: the field stays 0, and *unread gets its TAVO_UNREAD_* bit; no
 * diagnostic is written for it. Every other field of the groups asked for is
 * filled (on Linux CPU times, wakeups, run-queue wait, page-ins, start time,
 * the command name, memory, threads, minor faults and preemptions come from
 * world-readable /proc files; wakeups, wait and preemptions are then the main
 * thread's). On return *unread holds the bits of what was left unread (0:
 * nothing). A null `unread` makes such a field fail the sample, as
 * tavo_sample_pid does.
 *
 * Result as tavo_sample_pid (tavo_sample_task); -1 with errno EINVAL for a
 * null `sample`, or an `extra` whose size is below 8. The records' layouts
 * and reserved bytes are those of every record: the mark lives beside them,
 * not in them. */
#define TAVO_UNREAD_EXE 0x01ULL        /* name: the executable's path could not be read
                                          (another user's process, a zombie): name holds
                                          the process's command name instead */
#define TAVO_UNREAD_DISK_BYTES 0x02ULL /* diskio_bytesread, diskio_byteswritten (DISK):
                                          another user's storage counters; pageins is read */
#define TAVO_UNREAD_FDS 0x04ULL        /* extra->open_fds (MEMORY): another user's
                                          descriptors; the rest of the group is read */
#define TAVO_UNREAD_PSS 0x08ULL        /* extra->proportional_size, unique_size (PSS):
                                          another user's page tables */
TAVO_EXPORT int32_t tavo_sample_pid_extra(int32_t pid, tavo_task_sample *sample,
                                          tavo_task_extra *extra, uint64_t timestamp,
                                          uint64_t flags, uint64_t *unread);
TAVO_EXPORT int32_t tavo_sample_task_extra(uint32_t task, tavo_task_sample *sample,
                                           tavo_task_extra *extra, uint64_t timestamp,
                                           uint64_t flags, uint64_t *unread);

/* Task handles: a 32-bit name for one process instance that never names
 * another one, even after its pid is reused or the handle is released.
 * tavo_task_for_pid stores a new handle in *task and returns 0; it returns -1
 * when the process cannot be opened or the handle table is full, or -1 with
 * errno (EINVAL for a null `task`, ENOMEM, EIO); *task is then unchanged.
 * The handle is the caller's until tavo_task_release, which ignores a handle
 * that is not held (already released, never issued, 0). */
TAVO_EXPORT int32_t tavo_task_for_pid(int32_t pid, uint32_t *task);
TAVO_EXPORT void tavo_task_release(uint32_t task);

/* Sample sets.
 *
 * tavo_samples_init: a new, empty set for the groups in `flags`, to be freed
 * with tavo_samples_destroy. It needs the super-user: otherwise it writes
 * "tavo_samples_init: Must be run as root!" to standard error and returns
 * null with errno EACCES. Null with errno ENOMEM, EAGAIN or EIO when the set
 * or the process-wide set-up could not be made; a later call tries again. */
TAVO_EXPORT tavo_samples *tavo_samples_init(uint64_t flags);
/* One pass over every process; replaces the set's records with one per
 * process that could be sampled, sorted by pid, and returns their number
 * (also in num_tasks). A process that cannot be sampled is left out, with
 * its diagnostic, said once while it goes on failing pass after pass. A
 * zombie is listed, with its final counters, until it is reaped; a process
 * whose executable path cannot be read is named by its command name, said
 * once. The result is never negative: 0 with errno EINVAL for a
 * null set, and 0 with errno ENOMEM, EAGAIN or EIO when the pass could not
 * finish; the set then holds no records, and the handles of a set that keeps
 * them are released, but for those already in its port table (release them
 * with tavo_samples_release_ports as usual). A grown record array or port
 * table that cannot be allocated fails the pass with ENOMEM and the diagnostic
 * "malloc failed"; processes that cannot be listed (out of memory: ENOMEM,
 * else EIO) fail it with "Error in processor_set_tasks(): ...". Neither stops
 * the process, and the next pass tries again from the start. Record pointers
 * taken from the set before the pass are invalid after it. */
TAVO_EXPORT int32_t tavo_samples_sample(tavo_samples *samples);
/* The number of valid records; 0 with errno EINVAL for a null set. */
TAVO_EXPORT int32_t tavo_samples_num_tasks(const tavo_samples *samples);
/* Record `index` of the set, or null for an index out of range (errno
 * untouched) or a null set (errno EINVAL). The record belongs to the set: the
 * pointer is valid until the next tavo_samples_sample, tavo_samples_copy or
 * tavo_samples_delta into that set, or its tavo_samples_destroy. */
TAVO_EXPORT tavo_task_sample *tavo_samples_get(tavo_samples *samples, int32_t index);
/* Copies the set's valid records to `out`, which must have room for
 * tavo_samples_num_tasks() of them; their task_port pointers still point into
 * the set's port table. Nothing is copied, with errno EINVAL, when either
 * pointer is null. */
TAVO_EXPORT void tavo_samples_to_array(const tavo_samples *samples, tavo_task_sample *out);
/* Frees the set, its record array and its port table; the handles in the
 * table are not released (see tavo_samples_release_ports). As free(), a null
 * set is no error and leaves errno as it was. */
TAVO_EXPORT void tavo_samples_destroy(tavo_samples *samples);

/* Asks a fresh set (before its first pass) to keep the task handle of every
 * process it samples: each valid record's task_port then points at its handle
 * in the set's port table, valid as long as the record's pointer is. The
 * handles are the caller's: release them with tavo_samples_release_ports
 * before the next pass or before destroying the set. Returns 0; -1 when the
 * set has already been sampled, or -1 with errno EINVAL for a null set. */
TAVO_EXPORT int32_t tavo_samples_keep_ports(tavo_samples *samples);
/* Releases every handle held in the set's port table; errno EINVAL for a
 * null set. */
TAVO_EXPORT void tavo_samples_release_ports(tavo_samples *samples);

/* Copy and difference. tavo_samples_copy makes `dest_in` hold the records of
 * `src`. tavo_samples_delta makes `delta_samp` hold one record per record of
 * `now`, at the same index: tavo_task_subtract(now, before) (see
 * tavoenergy.h) where `before` holds the same process, else the record of
 * `now` unchanged; both sets must be sorted by pid, as a pass leaves them.
 * With TAVO_SAMPLE_AGE in both sets a process is its pid and its start: a
 * record of `now` younger than the interval between the sets (the largest
 * growth of age among the pids both hold; the kernel's pid 0 is always one)
 * belongs to a later holder of a reused pid and stands alone. Without ages
 * records pair by pid. Each grows the destination's record array as needed and leaves
 * its port table alone; record pointers into the destination are invalid
 * afterwards. The sources are only read. Nothing is done, with errno EINVAL,
 * when a pointer is null, or to a destination whose max_tasks is negative.
 * When the array cannot be grown, errno is ENOMEM and the destination holds
 * no records (num_tasks 0; its array is kept). */
TAVO_EXPORT void tavo_samples_copy(tavo_samples *dest_in, const tavo_samples *src);
TAVO_EXPORT void tavo_samples_delta(const tavo_samples *now, const tavo_samples *before,
                                    tavo_samples *delta_samp);

/* Processes that exited between passes.
 *
 * A set made with TAVO_SAMPLE_EXITS starts the process-wide exit watch (once,
 * as TAVO_SAMPLE_NETWORK starts the network tracker; see tavo_exit_source):
 * every process's final counters are caught as its last thread exits, so
 * that one that lived and died between two passes is still counted. Each
 * pass of the set then also holds the processes that exited since its
 * previous pass (since its creation, for the first) and that the pass does
 * not list: a zombie is listed, with its final counters, and comes among the
 * exited once it has been reaped.
 *
 * tavo_samples_num_exited gives their number (0 for a null set, errno EINVAL,
 * or a set without TAVO_SAMPLE_EXITS). tavo_samples_get_exited gives record
 * `index`, in the order they exited: the usual layout for the set's groups,
 * pid, executable file name as live records have it (where only the
 * command name can be had, on the taskstats source or when the executable
 * was already gone: the name the set's previous pass gave that process, else
 * the command name, at most 15 bytes), final
 * counters, and `age` at the exit; task_energy its share of the machine's
 * energy up to its end (its last pass's figure plus its share of the
 * interval since, which pid 0 then no longer gets; 0 without an energy
 * source, and for an exit taken between passes), task_port null. With the
 * NETWORK group its `network` block holds its traffic over all its sockets
 * (what tavo_network_totals gave while it lived, closed sockets' last counts
 * included), not its busiest socket's; all 0 when none was seen. Null for an
 * index out of range or a null set (errno EINVAL). The records belong to the
 * set and stay valid until its next pass or its tavo_samples_destroy.
 *
 * tavo_samples_exited_delta makes `delta` hold, for the pair (now, before)
 * that tavo_samples_delta is given, the growth of the processes that exited
 * after `before` was taken: tavo_task_subtract(exited, last) where `before`
 * lists the same process (pid and start), else the exited record whole;
 * its network growth is from the totals before's pass saw of that process.
 * Exits `before`'s own pass gave are left out, so that with two sets taken
 * by turns (a and b), each interval counts every exit once:
 *   delta(now, before) + exited_delta(now, before)
 * sums to what the processes spent between the passes. When `before` has no
 * view of exits (a copy), every exit of `now` is taken and pairs by pid and
 * age. Grows delta's record array as tavo_samples_delta does (errno ENOMEM,
 * no records, when it cannot); errno EINVAL and nothing done for a null
 * pointer.
 *
 * tavo_samples_exits_lost counts the exits the set did not get since its
 * creation: they overran the kernel-side buffer (the watch's reader fell
 * behind) or the library's journal (more than 8,192 exits between two passes
 * of this set), or a zombie kept more than 4,096 exits waiting. Never goes
 * down; 0 for a null set (errno EINVAL). */
TAVO_EXPORT int32_t tavo_samples_num_exited(const tavo_samples *samples);
TAVO_EXPORT const tavo_task_sample *tavo_samples_get_exited(const tavo_samples *samples,
                                                            int32_t index);
TAVO_EXPORT void tavo_samples_exited_delta(const tavo_samples *now, const tavo_samples *before,
                                           tavo_samples *delta);
TAVO_EXPORT uint64_t tavo_samples_exits_lost(const tavo_samples *samples);
/* What catches exits, fixed once a set has asked for them; a static string:
 *   "bpf-exit-hook"  a BPF program on the scheduler's process-exit tracepoint
 *                    (the BPF task source, kernels from 6.16 on);
 *   "taskstats"      taskstats exit notifications for every CPU (the /proc
 *                    source; needs CAP_NET_ADMIN);
 *   "none"           no set has asked, or exits cannot be watched (the
 *                    set's creation said why, once). */
TAVO_EXPORT const char *tavo_exit_source(void);
/* Extension records.
 *
 * tavo_samples_get_extra: the extension record at `index` of a set made with
 * TAVO_SAMPLE_MEMORY or TAVO_SAMPLE_PSS, beside tavo_samples_get's record of
 * the same index (same pid), valid as long as that record's pointer. Null for
 * an index out of range or a set without extension groups (errno untouched),
 * or a null set (errno EINVAL). The pass fills the extension with the
 * records, without an allocation per process: its storage grows with the
 * record array. tavo_samples_copy copies it, and tavo_samples_delta gives
 * the growth of its counters and the newer value of its gauges, into a
 * destination made with an extension group; a destination without one gets
 * records only.
 * (tavo_sample_pid_extra and tavo_sample_task_extra fill one process's.) */
TAVO_EXPORT tavo_task_extra *tavo_samples_get_extra(tavo_samples *samples, int32_t index);

/* Diagnostics. The library writes one line of text per failure it reports
 * (a process that cannot be sampled, a sample set without root); by default
 * each goes to standard error in one write(2).
 *
 * tavo_set_diagnostic_handler sends every later diagnostic to `handler`
 * instead: it is called with the text (NUL-terminated, `length` bytes before
 * the NUL, no line end guaranteed), and the `context` given here, on the
 * thread whose library call failed; the text is valid only during the call.
 * A handler that does nothing silences the library. A null `handler`
 * restores standard error. The handler may call the library, but must not
 * call tavo_set_diagnostic_handler. Safe to call from any thread; a
 * diagnostic being written while the handler changes goes to the old or to
 * the new one. Messages of a failed pass ("malloc failed") go through the
 * handler too, so it should not block for long. */
typedef void (*tavo_diagnostic_handler)(const char *text, size_t length, void *context);
TAVO_EXPORT void tavo_set_diagnostic_handler(tavo_diagnostic_handler handler, void *context);

/* Where the library reads processes from, chosen at its first use and kept
 * for the life of the process: "bpf-task-iterator" (one BPF task iterator
 * walks the kernel's tasks: the caller may load BPF programs, the kernel has
 * BTF and task iterators, the caller's PID and time namespaces are the
 * initial ones, and TAVO_NO_BPF is not "1"), or "procfs" (/proc and
 * taskstats). A static string; never null. Without memory for the library's
 * set-up it returns "none" and sets errno to ENOMEM. */
TAVO_EXPORT const char *tavo_process_source(void);

/* Where task_energy comes from. The machine's energy over the interval
 * between two readings of a process is shared by CPU time: the process gets
 * the energy times its CPU-time growth over the time of all CPUs, busy and
 * idle; pid 0 gets the rest (idle time, unread processes), so that over one
 * pass the records' growth adds up to the machine's energy. Figures are in
 * nanojoules and count from the first time the library read that process
 * instance (0 then).
 *
 * Returns "rapl" (powercap RAPL counters), "hwmon" (hwmon energy sensors),
 * "model" (the power model declared in TAVO_POWER_MODEL="IDLE,BUSY" watts,
 * used only where no counters can be read) or "none" (task_energy stays 0):
 * a static string. When `zones` is not null and `size` is above 0, writes
 * there what the source reads (the counter zones, ", "-separated, or the
 * model's watts) or why there is no source, NUL-terminated and cut to fit.
 * The counters are looked for under ${TAVO_SYSFS_ROOT:-/sys} once, when the
 * library is first used. Any thread may call it. Without memory for the
 * library's set-up it returns "none" with an empty `zones` and sets errno to
 * ENOMEM. */
TAVO_EXPORT const char *tavo_energy_source(char *zones, size_t size);

/* Network usage tracker: per pid, the traffic counters of its sockets.
 *
 * network_usage_init starts it once per process (a set created with, or a
 * single-process sample of, TAVO_SAMPLE_NETWORK also does) and returns once
 * its first query has ended. If the start fails it sets errno to ENOMEM,
 * EAGAIN or EIO, and the next call carries it on. */
TAVO_EXPORT void network_usage_init(void);
/* Before the tracker has started, these two do nothing.
 *
 * get_network_usage_pid writes the counters of `pid` to *out, refreshing
 * them first when the last refresh was a second or more before
 * `timestamp` (0: always); it leaves *out as it was for a pid the tracker
 * does not know, for a null `out` (errno EINVAL), and when the refresh fails
 * (errno ENOMEM, EAGAIN or EIO).
 *
 * get_network_usage refreshes the counters, copies them into the `network`
 * block of each of the `count` records (sorted by pid, as a set's are) whose
 * pid the tracker knows, and forgets the pids the records do not hold. Null
 * `records` refreshes the counters only. On failure (errno ENOMEM, EAGAIN or
 * EIO) the records are left as they were. */
TAVO_EXPORT void get_network_usage_pid(int32_t pid, network_usage *out, uint64_t timestamp);
TAVO_EXPORT void get_network_usage(tavo_task_sample *records, int32_t count);

/* The traffic of the process on `pid`, summed over all of its sockets, closed
 * ones included, since the tracker first saw that process: it never goes down
 * while the process lives, and a later process on the same pid starts from
 * zero; a process that has ended since the last refresh keeps its figures
 * until the next one. As of the tracker's last refresh (a pass with the
 * network group, a single-process sample with it, get_network_usage*): it
 * refreshes nothing itself, so a caller may ask for every row of a pass. Returns 0 and fills
 * *out (pid set, reserved0 zero). Returns -1 and leaves *out untouched when
 * the tracker has not been started or no traffic of this process has been
 * seen (errno untouched), for a null `out` (errno EINVAL), and on an internal
 * failure (errno ENOMEM or EIO). */
TAVO_EXPORT int32_t tavo_network_totals(int32_t pid, network_usage *out);

/* What counts the traffic, for people to read; never null, never freed:
 *   "bpf+sock_diag"  BPF programs count TCP and UDP per socket and process;
 *                    sock_diag gives TCP segments and closing sockets;
 *   "sock_diag"      the kernel's socket dumps alone: TCP only (no BPF: no
 *                    CAP_BPF and CAP_PERFMON, a kernel before 6.3, a build
 *                    without BPF, or TAVO_NO_BPF=1);
 *   "none"           the tracker has not been started.
 * Fixed once the tracker has started. */
TAVO_EXPORT const char *tavo_network_source(void);

/* Traffic events the tracker saw but could not credit to any process since
 * it started: a count that never goes down, 0 before the tracker starts and
 * where nothing was lost. With BPF an event is a send or receive call on a
 * socket used by more live processes than the kernel-side storage counts
 * apart (four: an exited one's place goes to the next), or for which the kernel had no memory, or a socket's last counts
 * that found no room on their way to the tracker (more than 16,384 sockets
 * closing between two refreshes); the bytes of those events are missing
 * from every figure. The /proc source loses nothing this way. */
TAVO_EXPORT uint64_t tavo_network_uncounted(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVOSAMPLE_H */
