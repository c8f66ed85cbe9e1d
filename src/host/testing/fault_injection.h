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
// The operations, their names and how each fails come from host_ops.h.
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

// One per row of host_ops.h, in its order: kTaskForPid, kTaskInfo, ...
enum class HostOp : uint8_t {
#define TAVO_HOST_OP_ENUM(ret, name, op, params, args, failure) k##op,
  TAVO_HOST_OPS(TAVO_HOST_OP_ENUM)
#undef TAVO_HOST_OP_ENUM
};
#define TAVO_HOST_OP_ONE(ret, name, op, params, args, failure) +1
inline constexpr size_t kHostOpCount = 0 TAVO_HOST_OPS(TAVO_HOST_OP_ONE);
#undef TAVO_HOST_OP_ONE

// "task_for_pid", "task_info", ...
const char* host_op_name(HostOp op);

// How a failed call of `op` shows, from its row.
constexpr HostOpFailure host_op_failure(HostOp op) {
  constexpr HostOpFailure kFailures[] = {
#define TAVO_HOST_OP_FAILURE(ret, name, op, params, args, failure) HostOpFailure::failure,
      TAVO_HOST_OPS(TAVO_HOST_OP_FAILURE)
#undef TAVO_HOST_OP_FAILURE
  };
  auto i = static_cast<size_t>(op);
  return i < kHostOpCount ? kFailures[i] : HostOpFailure::kCannotFail;
}

// Whether `op` can fail, from its row. An injected failure returns what the
// row says: Fault::code, kNullPort, or proc_pidpath's or proc_pid_rusage's
// failure value from the Fault.
constexpr bool is_fallible(HostOp op) { return host_op_failure(op) != HostOpFailure::kCannotFail; }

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

  TAVO_HOST_OPS(TAVO_HOST_OP_OVERRIDE)

 private:
  struct Rule {
    uint64_t ops;        // bit per HostOp
    uint64_t remaining;  // matching calls until it fires
    Fault fault;
    bool spent;
  };
  // Counts the call; returns the fault to inject, if any.
  std::optional<Fault> enter(HostOp op);
  void arm(uint64_t ops, uint64_t nth, const Fault& fault);

  mutable std::mutex mu_;
  std::array<uint64_t, kHostOpCount> calls_{};
  uint64_t fallible_calls_ = 0;
  std::vector<Rule> rules_;
  std::vector<HostOp> failed_;
};

// Stops the process with "`who`: `what`" on the standard error stream: a
// test armed a fault that cannot fail.
[[noreturn]] void stop_misused(const char* who, const char* what);

// Runs `run(n)` for n = 1, 2, 3, ... until a run returns false, and returns
// the number of runs that returned true. Each run builds fresh state, arms a
// FaultInjectingHost to fail at n (fail_nth_fallible(n) or the like), runs the
// scenario, checks its outcome and returns whether a failure fired. Stops the
// process with a message after `limit` runs.
uint64_t sweep_failures(const std::function<bool(uint64_t n)>& run, uint64_t limit = 100000);

}  // namespace tavo::host
