// The host seam: every operation the core needs from the operating system.
//
// The core (src/sampling, src/netusage) calls the system only through this
// interface. Two backends implement it: src/host/linux (the real kernel) and
// src/host/testing (scripted, for tests). HostWrapper (host_wrapper.h)
// forwards every call so that counting and fault injection can wrap either
// one.
//
// Thread safety: every method may be called from any thread at once, unless
// its contract in host_ops.h says otherwise. Handles (ports) are plain
// integers: copying one does not take a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/process_counter_table.h"
#include "host/host_ops.h"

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
// The extension's counters (TaskCountersInfo), a flavor of this library's own.
inline constexpr int kTaskCountersInfo = 1000;
// The same reply, but fields the caller may not read (another user's
// descriptors or page tables) do not fail the call: they are 0, and `denied`
// names them (kCountersDenied*).
inline constexpr int kTaskCountersInfoReadable = 0x10000 | kTaskCountersInfo;
inline constexpr uint64_t kCountersDeniedFds = 1;  // open_fds
inline constexpr uint64_t kCountersDeniedPss = 2;  // proportional_size, unique_size
// proc_pid_rusage flavor.
inline constexpr int kRusageInfoV3 = 3;
// The same reply, but storage counters the caller may not read (another
// user's process) do not fail the call: they are 0, and ri_reserved[0] holds
// kRusageDeniedIo.
inline constexpr int kRusageInfoV3Readable = 0x10003;
inline constexpr uint64_t kRusageDeniedIo = 1;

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

// The kTaskCountersInfo reply: one word pair per extension row of the counter
// table (src/common/process_counter_table.h).
struct TaskCountersInfo {
#define TAVO_COUNTERS_REPLY_MEMBER(id, group, sgroup, source, reply, rmember, place, member, ...) \
  TAVO_COUNTER_IF_REPLY(counters, reply, uint64_t rmember;)
  TAVO_PROCESS_COUNTERS(TAVO_COUNTERS_REPLY_MEMBER)
#undef TAVO_COUNTERS_REPLY_MEMBER
  uint64_t denied;  // kCountersDenied*: fields left 0, kTaskCountersInfoReadable only
};
inline constexpr uint32_t kTaskCountersInfoCount = sizeof(TaskCountersInfo) / 4;

// A serial queue: closures run one at a time, in submission order, each to its
// end before the next starts.
class Queue {
 public:
  virtual ~Queue() = default;
  // Returns at once; `fn` runs after every closure already submitted. Throws
  // (std::bad_alloc, or std::system_error when the queue's thread cannot be
  // started) with `fn` not queued.
  virtual void async(std::function<void()> fn) = 0;
  // Returns after `fn` has run on the queue, exclusively with its other
  // closures; throws as async does, before `fn` runs. Must not be called from
  // the queue itself.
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

// Where the task_energy figures come from.
struct EnergySourceInfo {
  // "rapl", "hwmon", "model" or "none"; a static string.
  const char* source = "none";
  // What is read, ", "-separated and NUL-terminated: the counter zones, or the
  // model's declaration. Cut short (still terminated) when it does not fit.
  char zones[1024] = "";
};

// A process that has ended, caught as its last thread exited: its final
// counters in the seam's units (ns, bytes, counts), for exits_take.
struct ExitedTask {
  int32_t pid = 0;
  uint64_t start_ns = 0;  // its start, on absolute_time()'s clock
  uint64_t exit_ns = 0;   // when its last thread exited, on the same clock
  uint64_t user_ns = 0;
  uint64_t system_ns = 0;
  uint64_t performance_ns = 0;
  uint64_t voluntary_switches = 0;
  uint64_t run_queue_wait_ns = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t major_faults = 0;
  // Its traffic over all its sockets, from the network tracker once the
  // instance has gone (not from the exit's source).
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  // Its share of the machine's energy (nJ) up to its end, where the host
  // shares energy out; 0 elsewhere.
  uint64_t energy_nj = 0;
  // The executable's file name, or its command name when the executable was
  // already gone; NUL-terminated, cut to fit.
  char name[128] = "";
  // `name` is the command name (the executable was gone, or the source sees
  // only the command).
  bool command_name = false;
};

// The operations come in groups: tasks and their handles, process
// information, processor sets (the listing of every task), the clock,
// dispatch (queues and semaphores), network statistics, energy, calls (the
// begin and end of an exported call, call_scope.h) and diagnostics. Each
// is one row of host_ops.h, with its contract beside it.
class Host {
 public:
  virtual ~Host() = default;

#define TAVO_HOST_OP_PURE(ret, name, op, params, args, failure) virtual ret name params = 0;
  TAVO_HOST_OPS(TAVO_HOST_OP_PURE)
#undef TAVO_HOST_OP_PURE
};

// The backend the exported functions use: the Linux one, never destroyed.
Host& default_host();
// What default_host() reads processes through, chosen once: "bpf-task-iterator",
// "procfs", or "none" where the system has no backend.
const char* default_process_source();

}  // namespace tavo::host
