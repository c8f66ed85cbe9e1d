// A Host that counts every call by operation and makes chosen calls fail,
// over either backend: the Nth call of one operation, or the Nth among a set
// of fallible ones, once or from then on. A failed call does not reach the
// backend, so it obtains, writes and allocates nothing, as a call the kernel
// refused.
//
//   FakeHost fake;  fake.add_process(42, "/usr/bin/cat");
//   FaultInjectingHost faults(&fake);
//   faults.fail_nth(HostOp::kTaskInfo, 2, {.code = kDenied});
//
// A sweep runs a scenario with its 1st, 2nd, 3rd ... fallible call failing,
// until a run in which nothing failed (see sweep_failures below).
//
// Thread safety: as the Host; counts and arming are guarded by one lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "host/host_wrapper.h"

namespace tavo::host {

enum class HostOp : uint8_t {
  kTaskForPid,
  kPidForTask,
  kTaskInfo,
  kPortDeallocate,
  kErrorString,
  kProcPidpath,
  kProcPidRusage,
  kGeteuid,
  kHostSelf,
  kHostProcessorSets,
  kHostProcessorSetPriv,
  kProcessorSetTasks,
  kVmDeallocate,
  kAbsoluteTime,
  kQueueCreate,
  kSemaphoreCreate,
  kNetstats,
  kWriteDiagnostic,
};
inline constexpr size_t kHostOpCount = 18;
static_assert(static_cast<size_t>(HostOp::kWriteDiagnostic) + 1 == kHostOpCount);

// "task_for_pid", "task_info", ...
const char* host_op_name(HostOp op);
// The operations that can fail, each in its own shape: task_for_pid,
// pid_for_task, task_info, host_processor_sets, host_processor_set_priv and
// processor_set_tasks return the code; proc_pidpath and proc_pid_rusage return
// their failure value; host_self returns kNullPort.
bool is_fallible(HostOp op);

enum class Repeat { kOnce, kFromThenOn };

// What an injected failure returns, and whether it repeats.
struct Fault {
  kern_return_t code = kIoError;  // returned by the calls that return a code
  int pidpath_result = 0;         // returned by proc_pidpath: 0 or less
  int rusage_result = -1;         // returned by proc_pid_rusage: not 0
  Repeat repeat = Repeat::kOnce;
};

class FaultInjectingHost : public HostWrapper {
 public:
  explicit FaultInjectingHost(Host* target);

  // Makes the nth call of `op` from now on (1 is the next one) fail; with
  // kFromThenOn every later call of it fails too. A fault that cannot fail
  // (kSuccess, a positive path length, a rusage result of 0, an infallible
  // operation, nth 0) stops the process with a message.
  void fail_nth(HostOp op, uint64_t nth, Fault fault = {});
  // The same, counting the calls of any of `ops` together.
  void fail_nth_among(std::initializer_list<HostOp> ops, uint64_t nth, Fault fault = {});
  // The same, counting every fallible call.
  void fail_nth_fallible(uint64_t nth, Fault fault = {});
  // Disarms every fault; the counts stay.
  void clear_faults();

  // Calls that reached this wrapper, failed ones included.
  uint64_t calls(HostOp op) const;
  uint64_t fallible_calls() const;
  void reset_counts();

  // Failures injected so far, and the operation of each, in order.
  uint64_t failures() const;
  bool fired() const { return failures() != 0; }
  std::vector<HostOp> failed_ops() const;

  kern_return_t task_for_pid(int32_t pid, port_t* task) override;
  kern_return_t pid_for_task(port_t task, int32_t* pid) override;
  kern_return_t task_info(port_t task, int flavor, void* info, uint32_t* count) override;
  void port_deallocate(port_t port) override;
  const char* error_string(kern_return_t code) override;
  int proc_pidpath(int32_t pid, char* buf, uint32_t size) override;
  int proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) override;
  uint32_t geteuid() override;
  port_t host_self() override;
  kern_return_t host_processor_sets(port_t host, const port_t** names, uint32_t* count) override;
  kern_return_t host_processor_set_priv(port_t host, port_t name, port_t* priv) override;
  kern_return_t processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) override;
  void vm_deallocate(void* addr, size_t bytes) override;
  uint64_t absolute_time() override;
  std::unique_ptr<Queue> queue_create(const char* label) override;
  std::unique_ptr<Semaphore> semaphore_create(long value) override;
  NetStats* netstats() override;
  void write_diagnostic(const char* text, size_t len) override;

 private:
  struct Rule {
    uint32_t ops;        // bit per HostOp
    uint64_t remaining;  // matching calls until it fires
    Fault fault;
    bool spent;
  };
  // Counts the call; returns the fault to inject, if any.
  std::optional<Fault> enter(HostOp op);
  void arm(uint32_t ops, uint64_t nth, const Fault& fault);

  mutable std::mutex mu_;
  std::array<uint64_t, kHostOpCount> calls_{};
  uint64_t fallible_calls_ = 0;
  std::vector<Rule> rules_;
  std::vector<HostOp> failed_;
};

// Runs `run(n)` for n = 1, 2, 3, ... until a run returns false, and returns
// the number of runs that returned true. Each run builds fresh state, arms a
// FaultInjectingHost to fail at n (fail_nth_fallible(n) or the like), runs the
// scenario, checks its outcome and returns whether a failure fired. Stops the
// process with a message after `limit` runs.
uint64_t sweep_failures(const std::function<bool(uint64_t n)>& run, uint64_t limit = 100000);

}  // namespace tavo::host
