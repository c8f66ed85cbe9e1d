// The host seam: every operation the core needs from the operating system.
//
// The core (src/sampling, src/netusage) calls the system only through this
// interface. Two backends implement it: src/host/linux (the real kernel) and
// src/host/testing (scripted, for tests). HostWrapper (host_wrapper.h) forwards
// every call so that counting and fault injection can wrap either one.
//
// Thread safety: every method may be called from any thread at once, unless
// its comment says otherwise. Handles (ports) are plain integers: copying one
// does not take a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavo::host {

using port_t = uint32_t;  // 0 is the null port
using kern_return_t = int32_t;

inline constexpr port_t kNullPort = 0;

// Results of the task, task-info and processor-set operations. Host errors are
// classified once, here; error_string gives the text of each.
enum KernReturn : kern_return_t {
  kSuccess = 0,
  kGone = 1,             // the process has exited or the handle is stale
  kDenied = 2,           // the caller lacks the rights
  kIoError = 3,          // a kernel source could not be read or made no sense
  kNoMemory = 4,         // an allocation or a descriptor could not be had
  kInvalidArgument = 5,  // a null or unknown handle, an unknown flavor, a short buffer
  kNotSupported = 6,     // the host has no source for this operation
};

// task_info flavors and the word counts their replies fill.
inline constexpr int kTaskWaitStateInfo = 25;
inline constexpr uint32_t kTaskWaitStateInfoCount = 8;
inline constexpr int kTaskPowerInfoV2 = 26;
inline constexpr uint32_t kTaskPowerInfoV2Count = 26;
// proc_pid_rusage flavor.
inline constexpr int kRusageInfoV3 = 3;

#pragma pack(push, 4)
struct TaskPowerInfo {  // 48 bytes; copied as is into the record's power block
  uint64_t total_user;
  uint64_t total_system;
  uint64_t task_interrupt_wakeups;
  uint64_t task_platform_idle_wakeups;
  uint64_t task_timer_wakeups_bin_1;
  uint64_t task_timer_wakeups_bin_2;
};
struct GpuEnergyInfo {
  uint64_t task_gpu_utilisation;
  uint64_t reserved[3];
};
struct TaskPowerInfoV2 {  // 26 words
  TaskPowerInfo cpu_energy;
  GpuEnergyInfo gpu_energy;
  uint64_t task_energy;
  uint64_t task_ptime;
  uint64_t task_pset_switches;
};
#pragma pack(pop)
static_assert(sizeof(TaskPowerInfoV2) == 104);

struct TaskWaitStateInfo {  // 8 words
  uint64_t total_wait_state_time;
  uint64_t total_wait_sfi_state_time;
  uint32_t reserved[4];
};
static_assert(sizeof(TaskWaitStateInfo) == 32);

struct RusageInfoV3 {  // 232 bytes
  uint64_t ri_user_time;
  uint64_t ri_system_time;
  uint64_t ri_pageins;
  uint64_t ri_proc_start_abstime;  // on the absolute_time() clock
  uint64_t ri_diskio_bytesread;
  uint64_t ri_diskio_byteswritten;
  uint64_t ri_cpu_time_qos_default;
  uint64_t ri_cpu_time_qos_maintenance;
  uint64_t ri_cpu_time_qos_background;
  uint64_t ri_cpu_time_qos_utility;
  uint64_t ri_cpu_time_qos_legacy;
  uint64_t ri_cpu_time_qos_user_initiated;
  uint64_t ri_cpu_time_qos_user_interactive;
  uint64_t ri_reserved[16];
};
static_assert(sizeof(RusageInfoV3) == 232);

// A serial queue: closures run one at a time, in submission order, each to its
// end before the next starts.
class Queue {
 public:
  virtual ~Queue() = default;
  // Returns at once; `fn` runs after every closure already submitted.
  virtual void async(std::function<void()> fn) = 0;
  // Returns after `fn` has run on the queue, exclusively with its other
  // closures. Must not be called from the queue itself.
  virtual void sync(const std::function<void()>& fn) = 0;
};

// A counting semaphore. A signal given before the wait is not lost.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  virtual void wait() = 0;    // blocks until a count is available and takes it
  virtual void signal() = 0;  // releases one waiter, or raises the count
};

class NetStats;  // the network-statistics framework, netstats.h

class Host {
 public:
  virtual ~Host() = default;

  // --- Tasks -------------------------------------------------------------
  // On success stores a new handle to the process `pid` in *task; the caller
  // releases it with port_deallocate. A handle never names another process,
  // even after the pid is reused: queries through a stale one fail with kGone.
  // pid 0 names the kernel. A pid that names a thread other than a process
  // leader, a zombie or no process fails with kGone.
  virtual kern_return_t task_for_pid(int32_t pid, port_t* task) = 0;
  // The pid of the live process behind `task`; kGone or kInvalidArgument
  // otherwise, *pid untouched.
  virtual kern_return_t pid_for_task(port_t task, int32_t* pid) = 0;
  // Fills `info` for `flavor` (kTaskPowerInfoV2 or kTaskWaitStateInfo). On
  // entry *count is the buffer's size in 32-bit words; on success it is the
  // number of words filled. Words not filled are left as they were. On failure
  // the buffer may have been partly written.
  virtual kern_return_t task_info(port_t task, int flavor, void* info, uint32_t* count) = 0;
  // Releases a handle from task_for_pid or processor_set_tasks. Unknown or
  // already released handles are ignored.
  virtual void port_deallocate(port_t port) = 0;
  // A printable text for a result above; never null, lives forever.
  virtual const char* error_string(kern_return_t code) = 0;

  // --- Process information ------------------------------------------------
  // Writes the NUL-terminated path of the executable of `pid` into `buf` and
  // returns its length (above 0). Returns 0 or less on failure: no executable
  // (kernel threads, zombies), gone, denied, or a path that does not fit.
  virtual int proc_pidpath(int32_t pid, char* buf, uint32_t size) = 0;
  // Fills *info for `flavor` (kRusageInfoV3): returns 0, or -1 on failure.
  virtual int proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) = 0;
  // The effective user id of the caller.
  virtual uint32_t geteuid() = 0;

  // --- Processor sets -----------------------------------------------------
  // The host handle; kNullPort when there is none.
  virtual port_t host_self() = 0;
  // Stores the names of all processor sets and their number. The list is the
  // backend's and lives for the life of the process.
  virtual kern_return_t host_processor_sets(port_t host, const port_t** names,
                                            uint32_t* count) = 0;
  virtual kern_return_t host_processor_set_priv(port_t host, port_t name, port_t* priv) = 0;
  // Lists a new handle for every task of the processor set. The list's memory
  // is released with vm_deallocate(list, count * 4); every handle in it with
  // port_deallocate (or kept by the caller).
  virtual kern_return_t processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) = 0;
  virtual void vm_deallocate(void* addr, size_t bytes) = 0;

  // --- Clock ---------------------------------------------------------------
  // Nanoseconds on the clock of process start times; never decreases, never 0.
  virtual uint64_t absolute_time() = 0;

  // --- Dispatch --------------------------------------------------------------
  // Queues and semaphores live for as long as the caller keeps them.
  virtual std::unique_ptr<Queue> queue_create(const char* label) = 0;
  virtual std::unique_ptr<Semaphore> semaphore_create(long value) = 0;

  // --- Network statistics ------------------------------------------------------
  // The framework that watches the host's sockets; lives as long as the host.
  virtual NetStats* netstats() = 0;

  // --- Diagnostics --------------------------------------------------------------
  // Writes one diagnostic to the standard error stream in one write.
  virtual void write_diagnostic(const char* text, size_t len) = 0;
};

// The backend the exported functions use: the Linux one, never destroyed.
Host& default_host();

}  // namespace tavo::host
