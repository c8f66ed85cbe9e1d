// The host's operations: one row each, beside the contract every backend
// keeps. Host's pure virtuals (host.h), HostWrapper's forwarding, and the
// fault-injecting wrapper's HostOp names, counting and failing are all
// expanded from this table, so that they cannot drift apart. A row reads
//
//   X(return type, name, HostOp name, (parameters), (arguments), failure)
//
// with the arguments naming the parameters in order, and the failure saying
// how a failed call shows to its caller (HostOpFailure). The table is
// expanded only where host.h's types are declared.
#pragma once

#include <cstdint>

namespace tavo::host {

enum class HostOpFailure : uint8_t {
  kCannotFail,     // every call answers
  kCode,           // a result other than kSuccess (Fault::code when injected)
  kNullPort,       // kNullPort
  kPidpathResult,  // 0 or less (Fault::pidpath_result)
  kRusageResult,   // anything but 0 (Fault::rusage_result)
};

}  // namespace tavo::host

// clang-format off
#define TAVO_HOST_OPS(X)                                                                           \
  /* --- Tasks ------------------------------------------------------------------------- */        \
                                                                                                   \
  /* On success stores a new handle to the process `pid` in *task; the caller releases             \
     it with port_deallocate. A handle never names another process, even after the                 \
     pid is reused: queries through a stale one fail with kGone. pid 0 names the                   \
     kernel. A pid that names a thread other than a process leader, or no process,                 \
     fails with kGone; a zombie has a handle until it is reaped. */                                \
  X(kern_return_t, task_for_pid, TaskForPid, (int32_t pid, port_t* task), (pid, task), kCode)      \
                                                                                                   \
  /* The pid of the live process behind `task`; kGone or kInvalidArgument otherwise,               \
     *pid untouched. */                                                                            \
  X(kern_return_t, pid_for_task, PidForTask, (port_t task, int32_t* pid), (task, pid), kCode)      \
                                                                                                   \
  /* Fills `info` for `flavor` (kTaskPowerInfoV2 or kTaskWaitStateInfo). On entry                  \
     *count is the buffer's size in 32-bit words; on success it is the number of words             \
     filled. Words not filled are left as they were. On failure the buffer may have                \
     been partly written. */                                                                       \
  X(kern_return_t, task_info, TaskInfo,                                                            \
    (port_t task, int flavor, void* info, uint32_t* count), (task, flavor, info, count), kCode)    \
                                                                                                   \
  /* Releases a handle from task_for_pid or processor_set_tasks. Unknown or already                \
     released handles are ignored. */                                                              \
  X(void, port_deallocate, PortDeallocate, (port_t port), (port), kCannotFail)                     \
                                                                                                   \
  /* A printable text for a result above; never null, lives forever. */                            \
  X(const char*, error_string, ErrorString, (kern_return_t code), (code), kCannotFail)             \
                                                                                                   \
  /* --- Process information ----------------------------------------------------------- */        \
                                                                                                   \
  /* Writes the NUL-terminated path of the executable of `pid` into `buf` and returns              \
     its length (above 0). Returns 0 or less on failure: no executable (kernel                     \
     threads, zombies), gone, denied, or a path that does not fit. */                              \
  X(int, proc_pidpath, ProcPidpath, (int32_t pid, char* buf, uint32_t size), (pid, buf, size),     \
    kPidpathResult)                                                                                \
                                                                                                   \
  /* Writes the NUL-terminated command name of `pid` (the kernel's own short name of the          \
     process, kept after its executable's path is gone) into `buf` and returns its length          \
     (above 0). Returns 0 or less on failure: none (kernel threads), gone, or it does not fit. */  \
  X(int, proc_name, ProcName, (int32_t pid, char* buf, uint32_t size), (pid, buf, size),           \
    kPidpathResult)                                                                                \
                                                                                                   \
  /* Fills *info for `flavor` (kRusageInfoV3): returns 0, or -1 on failure. */                     \
  X(int, proc_pid_rusage, ProcPidRusage, (int32_t pid, int flavor, RusageInfoV3* info),            \
    (pid, flavor, info), kRusageResult)                                                            \
                                                                                                   \
  /* The effective user id of the caller. */                                                       \
  X(uint32_t, geteuid, Geteuid, (), (), kCannotFail)                                               \
                                                                                                   \
  /* --- Processor sets ---------------------------------------------------------------- */        \
                                                                                                   \
  /* The host handle; kNullPort when there is none. */                                             \
  X(port_t, host_self, HostSelf, (), (), kNullPort)                                                \
                                                                                                   \
  /* Stores the names of all processor sets and their number. The list is the                      \
     backend's and lives for the life of the process. */                                           \
  X(kern_return_t, host_processor_sets, HostProcessorSets,                                         \
    (port_t host, const port_t** names, uint32_t* count), (host, names, count), kCode)             \
                                                                                                   \
  X(kern_return_t, host_processor_set_priv, HostProcessorSetPriv,                                  \
    (port_t host, port_t name, port_t* priv), (host, name, priv), kCode)                           \
                                                                                                   \
  /* Lists a new handle for every task of the processor set. The list's memory is                  \
     released with vm_deallocate(list, count * 4); every handle in it with                         \
     port_deallocate (or kept by the caller). */                                                   \
  X(kern_return_t, processor_set_tasks, ProcessorSetTasks,                                         \
    (port_t pset, port_t** tasks, uint32_t* count), (pset, tasks, count), kCode)                   \
                                                                                                   \
  X(void, vm_deallocate, VmDeallocate, (void* addr, size_t bytes), (addr, bytes), kCannotFail)     \
                                                                                                   \
  /* --- Clock ------------------------------------------------------------------------- */        \
                                                                                                   \
  /* Nanoseconds on the clock of process start times; never decreases, never 0. */                 \
  X(uint64_t, absolute_time, AbsoluteTime, (), (), kCannotFail)                                    \
                                                                                                   \
  /* --- Dispatch ---------------------------------------------------------------------- */        \
                                                                                                   \
  /* Queues and semaphores live for as long as the caller keeps them. */                           \
  X(std::unique_ptr<Queue>, queue_create, QueueCreate, (const char* label), (label),               \
    kCannotFail)                                                                                   \
  X(std::unique_ptr<Semaphore>, semaphore_create, SemaphoreCreate, (long value), (value),          \
    kCannotFail)                                                                                   \
                                                                                                   \
  /* --- Network statistics ------------------------------------------------------------ */        \
                                                                                                   \
  /* The framework that watches the host's sockets; lives as long as the host. */                  \
  X(NetStats*, netstats, Netstats, (), (), kCannotFail)                                            \
                                                                                                   \
  /* --- Energy ------------------------------------------------------------------------ */        \
                                                                                                   \
  /* Fills *info with the source of the task_energy figures and what it reads;                     \
     "none" when the host has no source. */                                                        \
  X(void, energy_source, EnergySource, (EnergySourceInfo* info), (info), kCannotFail)              \
                                                                                                   \
  /* --- Exits ------------------------------------------------------------------------- */        \
                                                                                                   \
  /* Starts catching every process's exit, once for the host; later calls return what            \
     the first one did. `buffer_bytes` sizes the kernel-side buffer (0: the default).              \
     kSuccess while watching; kDenied without the rights the source needs, kNotSupported           \
     where the host has none. */                                                                   \
  X(kern_return_t, exits_watch, ExitsWatch, (size_t buffer_bytes), (buffer_bytes), kCode)          \
                                                                                                   \
  /* Appends to *out every exit caught since the last call (oldest first) and adds to              \
     *lost the exits the host knows it missed since then (a full buffer). kNotSupported            \
     before exits_watch has succeeded. */                                                          \
  X(kern_return_t, exits_take, ExitsTake, (std::vector<ExitedTask>* out, uint64_t* lost),         \
    (out, lost), kCode)                                                                            \
                                                                                                   \
  /* --- Calls ------------------------------------------------------------------------- */        \
                                                                                                   \
  /* Opens one exported call on the calling thread, for the TAVO_SAMPLE_* groups in `flags`        \
     (0: each question decides its own). Until the matching call_end on this thread, the host      \
     may answer this thread's questions about one process from one reading of it, so that a        \
     record is of one moment; no answer of one call comes from another's reading. Calls nest:      \
     each call_begin is matched by one call_end on the same thread, innermost first. */            \
  X(void, call_begin, CallBegin, (uint64_t flags), (flags), kCannotFail)                           \
  /* Ends the calling thread's innermost open call; nothing when none is open. */                  \
  X(void, call_end, CallEnd, (), (), kCannotFail)                                                  \
                                                                                                   \
  /* --- Diagnostics ------------------------------------------------------------------- */        \
                                                                                                   \
  /* Writes one diagnostic to the standard error stream in one write: the sink */                  \
  /* when the caller has set no handler (tavo_set_diagnostic_handler). */                          \
  X(void, write_diagnostic, WriteDiagnostic, (const char* text, size_t len), (text, len),          \
    kCannotFail)
// clang-format on

// Declares every operation as an override, for a class that implements them
// all: TAVO_HOST_OPS(TAVO_HOST_OP_OVERRIDE) in its body.
#define TAVO_HOST_OP_OVERRIDE(ret, name, op, params, args, failure) ret name params override;
