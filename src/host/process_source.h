// The process source: what an operating system tells of its processes, in its
// own terms. The emulated host (src/host/emulated) builds the seam of host.h on
// top of it; each OS folder (src/host/linux, src/host/unsupported) has one.
//
// Thread safety: every method may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host.h"

namespace tavo::host {

// One process instance: its pid and what tells it from a later holder of the
// same pid.
struct ProcessInstance {
  int32_t pid = 0;
  uint64_t inode = 0;        // the kernel's process inode where it has one, else 0
  uint64_t start_ticks = 0;  // start time in the source's clock ticks
  bool operator==(const ProcessInstance&) const = default;
};

// Whether two instances can be one process: the same pid and start time, and
// the same inode where both know it. A source may leave the inode out where
// finding it costs more than it tells (a walk's descriptors already stay
// bound to one process).
inline bool same_process(const ProcessInstance& a, const ProcessInstance& b) {
  return a.pid == b.pid && a.start_ticks == b.start_ticks &&
         (a.inode == 0 || b.inode == 0 || a.inode == b.inode);
}

// What a read is asked to fill. A read fills every group it was asked for, or
// fails as a whole.
enum CounterGroup : uint32_t {
  kGroupTimes = 1u << 0,     // user and system time, major faults, start time
  kGroupIo = 1u << 1,        // storage bytes read and written
  kGroupSwitches = 1u << 2,  // voluntary switches and run-queue wait, whole process
  kGroupGpu = 1u << 3,       // GPU engine time
  kGroupName = 1u << 4,      // the executable's path, for executable_path
  kGroupEnergy = 1u << 5,    // the share of the machine's energy (needs kGroupTimes)
  kGroupMemory = 1u << 6,    // memory, threads, descriptors, minor faults, preemptions, state
  kGroupPss = 1u << 7,       // proportional and unique set sizes: walks page tables
  // Every group but kGroupPss, which no caller gets without asking for it.
  kAllGroups = (1u << 7) - 1,
};
// In ProcessCounters::denied: of kGroupMemory, only the descriptor count (the
// fd directory is its owner's; the rest is world-readable).
inline constexpr uint32_t kDeniedOpenFds = 1u << 16;

struct ProcessCounters {
  uint64_t user_ns = 0;
  uint64_t system_ns = 0;
  uint64_t performance_ns = 0;  // time on performance cores; 0 where unknown
  uint64_t major_faults = 0;
  uint64_t start_ns = 0;  // on the source's clock (clock_ns)
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t voluntary_switches = 0;
  uint64_t run_queue_wait_ns = 0;
  uint64_t gpu_ns = 0;
  // nJ of the machine's energy given to the instance since the source first
  // read it; 0 where the source has no energy figures.
  uint64_t energy_nj = 0;
  // Groups asked for that the caller may not read (another user's storage
  // counters, page tables), and kDeniedOpenFds: left 0. A single read with
  // such a group still succeeds; a listing's fails.
  uint32_t denied = 0;
  // kGroupMemory: bytes, counts, and the state letter of ps.
  uint64_t resident_anon_bytes = 0;
  uint64_t resident_file_bytes = 0;
  uint64_t resident_shared_bytes = 0;
  uint64_t swap_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t threads = 0;
  uint64_t open_fds = 0;
  uint64_t minor_faults = 0;  // whole process, exited threads included
  uint64_t involuntary_switches = 0;
  uint64_t state = 0;
  // kGroupPss.
  uint64_t proportional_bytes = 0;
  uint64_t unique_bytes = 0;
};

// What a listing found. Owned by the caller and reused from pass to pass, so
// that a steady pass allocates nothing.
struct ProcessListing {
  // Every process the listing saw, in pid order, kernel threads and reaped
  // processes aside (a zombie is listed, with its final counters).
  // results[i] is kSuccess with counters[i] filled for the groups asked, or
  // why that process could not be read (it is still listed, so that its
  // sample fails where the caller can tell).
  std::vector<ProcessInstance> instances;
  std::vector<ProcessCounters> counters;
  std::vector<kern_return_t> results;
  // The kernel threads' counters summed, when asked for.
  ProcessCounters kernel;
  kern_return_t kernel_result = kNotSupported;
  // Which sharing of the machine's energy filled energy_nj (0: none), so
  // that settle() knows its pass.
  uint64_t energy_pass = 0;

  void clear() {
    instances.clear();
    counters.clear();
    results.clear();
    kernel = ProcessCounters{};
    kernel_result = kNotSupported;
    energy_pass = 0;
  }
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;

  // Lists every process and reads `groups` of each in the same walk (the
  // kernel threads' sums too, when `with_kernel`). Fails only when the list
  // itself cannot be had; *out is then empty.
  virtual kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) = 0;

  // Reads `groups` of the process on `pid` (kGroupIo, where the caller may
  // not read it, is left 0 and named in `denied`). With `expect`, only that instance
  // will do: another one on the pid is kGone. A pid that names a thread other
  // than a process's leader, or a reaped process, is kGone; pid 0 or less is
  // kInvalidArgument. A zombie is read, its final counters, until it is
  // reaped; a kernel thread read alone is read too, though never listed. On
  // success *found is the instance read.
  virtual kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                             ProcessInstance* found, ProcessCounters* out) = 0;

  // The executable's path (or, where the source can tell no path, its file
  // name: the BPF task iterator names files) of an instance that a read with
  // kGroupName of this call saw: its length above 0, or 0 or less when it has
  // none (kernel threads, zombies) or it does not fit `size`. NUL-terminated.
  virtual int executable_path(const ProcessInstance& p, char* buf, uint32_t size) = 0;
  // The command name of an instance that a read with kGroupName of this call
  // saw, as executable_path gives its path; 0 or less when it has none.
  virtual int command_name(const ProcessInstance& p, char* buf, uint32_t size) {
    (void)p;
    (void)buf;
    (void)size;
    return -1;
  }

  // The kernel threads' counters, summed.
  virtual kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) = 0;

  // Nanoseconds on the clock of process start times; never decreases, never 0.
  virtual uint64_t clock_ns() = 0;
  virtual uint32_t effective_uid() = 0;
  // The network-statistics framework; lives as long as the source.
  virtual NetStats* netstats() = 0;
  // Where energy_nj comes from; "none" unless a source says otherwise.
  virtual void energy_source(EnergySourceInfo* info) { *info = EnergySourceInfo{}; }

  // Exit watching, as the seam's exits_watch and exits_take (host_ops.h).
  virtual kern_return_t exits_watch(size_t buffer_bytes) {
    (void)buffer_bytes;
    return kNotSupported;
  }
  virtual kern_return_t exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
    (void)out;
    (void)lost;
    return kNotSupported;
  }

  // A pass made its records from `listing`, this source's list() of it;
  // delivered[i] is nonzero where instance i reached a record. What the
  // listing shared among its instances (the machine's energy) and that
  // reached no record (a process that ended during the pass) goes to the
  // kernel: listing->kernel is updated. Nothing to do by default.
  virtual void settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) {
    (void)listing;
    (void)delivered;
  }
};

}  // namespace tavo::host
