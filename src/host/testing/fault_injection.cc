#include "host/testing/fault_injection.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace tavo::host {
namespace {

constexpr const char* kNames[kHostOpCount] = {
#define TAVO_HOST_OP_NAME(ret, name, op, params, args, failure) #name,
    TAVO_HOST_OPS(TAVO_HOST_OP_NAME)
#undef TAVO_HOST_OP_NAME
};

static_assert(kHostOpCount <= 64, "a rule keeps one bit per operation");
constexpr uint64_t bit(HostOp op) { return uint64_t{1} << static_cast<unsigned>(op); }

constexpr uint64_t ops_failing_as(HostOpFailure failure) {
  uint64_t mask = 0;
  for (size_t i = 0; i < kHostOpCount; ++i)
    if (host_op_failure(static_cast<HostOp>(i)) == failure) mask |= bit(static_cast<HostOp>(i));
  return mask;
}

constexpr uint64_t fallible_ops() {
  uint64_t mask = 0;
  for (size_t i = 0; i < kHostOpCount; ++i)
    if (is_fallible(static_cast<HostOp>(i))) mask |= bit(static_cast<HostOp>(i));
  return mask;
}

constexpr uint64_t kFallible = fallible_ops();
constexpr uint64_t kReturnsCode = ops_failing_as(HostOpFailure::kCode);
constexpr uint64_t kReturnsPidpathResult = ops_failing_as(HostOpFailure::kPidpathResult);
constexpr uint64_t kReturnsRusageResult = ops_failing_as(HostOpFailure::kRusageResult);

// What a call of return type R that fails as F returns; the row's return type
// must fit its failure.
template <typename R, HostOpFailure F>
R failed_result(const Fault& fault) {
  if constexpr (F == HostOpFailure::kCode) {
    static_assert(std::is_same_v<R, kern_return_t>);
    return fault.code;
  } else if constexpr (F == HostOpFailure::kNullPort) {
    static_assert(std::is_same_v<R, port_t>);
    return kNullPort;
  } else if constexpr (F == HostOpFailure::kPidpathResult) {
    static_assert(std::is_same_v<R, int>);
    return fault.pidpath_result;
  } else if constexpr (F == HostOpFailure::kRusageResult) {
    static_assert(std::is_same_v<R, int>);
    return fault.rusage_result;
  } else {
    // enter() never returns a fault for these.
    static_assert(F == HostOpFailure::kCannotFail);
    return R();
  }
}

[[noreturn]] void die(const char* what) { stop_misused("FaultInjectingHost", what); }

}  // namespace

void stop_misused(const char* who, const char* what) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "%s: %s\n", who, what);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    ssize_t ignored = ::write(STDERR_FILENO, buf, len);
    (void)ignored;
  }
  std::abort();
}

const char* host_op_name(HostOp op) {
  auto i = static_cast<size_t>(op);
  return i < kHostOpCount ? kNames[i] : "unknown";
}

FaultInjectingHost::FaultInjectingHost(Host* target) : HostWrapper(target) {}

void FaultInjectingHost::arm(uint64_t ops, uint64_t nth, const Fault& fault) {
  if (nth == 0) die("calls are counted from 1");
  if (ops == 0 || (ops & ~kFallible) != 0) die("an operation that cannot fail");
  if ((ops & kReturnsCode) && fault.code == kSuccess) die("kSuccess is not a failure");
  if ((ops & kReturnsPidpathResult) && fault.pidpath_result > 0)
    die("a proc_pidpath result above 0 is not a failure");
  if ((ops & kReturnsRusageResult) && fault.rusage_result == 0)
    die("a proc_pid_rusage result of 0 is not a failure");
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{ops, nth, fault, false});
}

void FaultInjectingHost::fail_nth(HostOp op, uint64_t nth, Fault fault) {
  arm(bit(op), nth, fault);
}

void FaultInjectingHost::fail_nth_among(std::initializer_list<HostOp> ops, uint64_t nth,
                                        Fault fault) {
  uint64_t mask = 0;
  for (HostOp op : ops) mask |= bit(op);
  arm(mask, nth, fault);
}

void FaultInjectingHost::fail_nth_fallible(uint64_t nth, Fault fault) { arm(kFallible, nth, fault); }

void FaultInjectingHost::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

uint64_t FaultInjectingHost::calls(HostOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

uint64_t FaultInjectingHost::fallible_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fallible_calls_;
}

void FaultInjectingHost::reset_counts() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.fill(0);
  fallible_calls_ = 0;
}

uint64_t FaultInjectingHost::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_.size();
}

std::vector<HostOp> FaultInjectingHost::failed_ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

std::optional<Fault> FaultInjectingHost::enter(HostOp op) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[static_cast<size_t>(op)];
  if (!is_fallible(op)) return std::nullopt;
  ++fallible_calls_;
  std::optional<Fault> fire;
  // Every armed rule counts the call, whichever of them fires.
  for (Rule& rule : rules_) {
    if (rule.spent || !(rule.ops & bit(op))) continue;
    if (rule.remaining > 1) {
      --rule.remaining;
      continue;
    }
    rule.remaining = 1;
    if (rule.fault.repeat == Repeat::kOnce) rule.spent = true;
    if (!fire) fire = rule.fault;
  }
  if (fire) failed_.push_back(op);
  return fire;
}

// A failed call does not reach the backend.
#define TAVO_HOST_OP_INJECT(ret, name, op, params, args, failure)                             \
  ret FaultInjectingHost::name params {                                                       \
    if (auto f = enter(HostOp::k##op)) return failed_result<ret, HostOpFailure::failure>(*f); \
    return HostWrapper::name args;                                                            \
  }
TAVO_HOST_OPS(TAVO_HOST_OP_INJECT)
#undef TAVO_HOST_OP_INJECT

uint64_t sweep_failures(const std::function<bool(uint64_t n)>& run, uint64_t limit) {
  for (uint64_t n = 1; n <= limit; ++n)
    if (!run(n)) return n - 1;
  die("the sweep found a failure in every run up to its limit");
}

}  // namespace tavo::host
