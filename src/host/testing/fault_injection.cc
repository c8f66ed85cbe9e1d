#include "host/testing/fault_injection.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavo::host {
namespace {

constexpr const char* kNames[kHostOpCount] = {
    "task_for_pid",
    "pid_for_task",
    "task_info",
    "port_deallocate",
    "error_string",
    "proc_pidpath",
    "proc_pid_rusage",
    "geteuid",
    "host_self",
    "host_processor_sets",
    "host_processor_set_priv",
    "processor_set_tasks",
    "vm_deallocate",
    "absolute_time",
    "queue_create",
    "semaphore_create",
    "netstats",
    "write_diagnostic",
};

constexpr uint32_t bit(HostOp op) { return uint32_t{1} << static_cast<unsigned>(op); }

constexpr uint32_t kFallible = bit(HostOp::kTaskForPid) | bit(HostOp::kPidForTask) |
                               bit(HostOp::kTaskInfo) | bit(HostOp::kProcPidpath) |
                               bit(HostOp::kProcPidRusage) | bit(HostOp::kHostSelf) |
                               bit(HostOp::kHostProcessorSets) |
                               bit(HostOp::kHostProcessorSetPriv) |
                               bit(HostOp::kProcessorSetTasks);

[[noreturn]] void die(const char* what) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "FaultInjectingHost: %s\n", what);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    ssize_t ignored = ::write(STDERR_FILENO, buf, len);
    (void)ignored;
  }
  std::abort();
}

}  // namespace

const char* host_op_name(HostOp op) {
  auto i = static_cast<size_t>(op);
  return i < kHostOpCount ? kNames[i] : "unknown";
}

bool is_fallible(HostOp op) { return (kFallible & bit(op)) != 0; }

FaultInjectingHost::FaultInjectingHost(Host* target) : HostWrapper(target) {}

void FaultInjectingHost::arm(uint32_t ops, uint64_t nth, const Fault& fault) {
  if (nth == 0) die("calls are counted from 1");
  if (ops == 0 || (ops & ~kFallible) != 0) die("an operation that cannot fail");
  if ((ops & ~(bit(HostOp::kProcPidpath) | bit(HostOp::kProcPidRusage) | bit(HostOp::kHostSelf))) &&
      fault.code == kSuccess)
    die("kSuccess is not a failure");
  if ((ops & bit(HostOp::kProcPidpath)) && fault.pidpath_result > 0)
    die("a proc_pidpath result above 0 is not a failure");
  if ((ops & bit(HostOp::kProcPidRusage)) && fault.rusage_result == 0)
    die("a proc_pid_rusage result of 0 is not a failure");
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{ops, nth, fault, false});
}

void FaultInjectingHost::fail_nth(HostOp op, uint64_t nth, Fault fault) {
  arm(bit(op), nth, fault);
}

void FaultInjectingHost::fail_nth_among(std::initializer_list<HostOp> ops, uint64_t nth,
                                        Fault fault) {
  uint32_t mask = 0;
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

kern_return_t FaultInjectingHost::task_for_pid(int32_t pid, port_t* task) {
  if (auto f = enter(HostOp::kTaskForPid)) return f->code;
  return HostWrapper::task_for_pid(pid, task);
}

kern_return_t FaultInjectingHost::pid_for_task(port_t task, int32_t* pid) {
  if (auto f = enter(HostOp::kPidForTask)) return f->code;
  return HostWrapper::pid_for_task(task, pid);
}

kern_return_t FaultInjectingHost::task_info(port_t task, int flavor, void* info, uint32_t* count) {
  if (auto f = enter(HostOp::kTaskInfo)) return f->code;
  return HostWrapper::task_info(task, flavor, info, count);
}

void FaultInjectingHost::port_deallocate(port_t port) {
  enter(HostOp::kPortDeallocate);
  HostWrapper::port_deallocate(port);
}

const char* FaultInjectingHost::error_string(kern_return_t code) {
  enter(HostOp::kErrorString);
  return HostWrapper::error_string(code);
}

int FaultInjectingHost::proc_pidpath(int32_t pid, char* buf, uint32_t size) {
  if (auto f = enter(HostOp::kProcPidpath)) return f->pidpath_result;
  return HostWrapper::proc_pidpath(pid, buf, size);
}

int FaultInjectingHost::proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) {
  if (auto f = enter(HostOp::kProcPidRusage)) return f->rusage_result;
  return HostWrapper::proc_pid_rusage(pid, flavor, info);
}

uint32_t FaultInjectingHost::geteuid() {
  enter(HostOp::kGeteuid);
  return HostWrapper::geteuid();
}

port_t FaultInjectingHost::host_self() {
  if (enter(HostOp::kHostSelf)) return kNullPort;
  return HostWrapper::host_self();
}

kern_return_t FaultInjectingHost::host_processor_sets(port_t host, const port_t** names,
                                                      uint32_t* count) {
  if (auto f = enter(HostOp::kHostProcessorSets)) return f->code;
  return HostWrapper::host_processor_sets(host, names, count);
}

kern_return_t FaultInjectingHost::host_processor_set_priv(port_t host, port_t name,
                                                          port_t* priv) {
  if (auto f = enter(HostOp::kHostProcessorSetPriv)) return f->code;
  return HostWrapper::host_processor_set_priv(host, name, priv);
}

kern_return_t FaultInjectingHost::processor_set_tasks(port_t pset, port_t** tasks,
                                                      uint32_t* count) {
  if (auto f = enter(HostOp::kProcessorSetTasks)) return f->code;
  return HostWrapper::processor_set_tasks(pset, tasks, count);
}

void FaultInjectingHost::vm_deallocate(void* addr, size_t bytes) {
  enter(HostOp::kVmDeallocate);
  HostWrapper::vm_deallocate(addr, bytes);
}

uint64_t FaultInjectingHost::absolute_time() {
  enter(HostOp::kAbsoluteTime);
  return HostWrapper::absolute_time();
}

std::unique_ptr<Queue> FaultInjectingHost::queue_create(const char* label) {
  enter(HostOp::kQueueCreate);
  return HostWrapper::queue_create(label);
}

std::unique_ptr<Semaphore> FaultInjectingHost::semaphore_create(long value) {
  enter(HostOp::kSemaphoreCreate);
  return HostWrapper::semaphore_create(value);
}

NetStats* FaultInjectingHost::netstats() {
  enter(HostOp::kNetstats);
  return HostWrapper::netstats();
}

void FaultInjectingHost::write_diagnostic(const char* text, size_t len) {
  enter(HostOp::kWriteDiagnostic);
  HostWrapper::write_diagnostic(text, len);
}

uint64_t sweep_failures(const std::function<bool(uint64_t n)>& run, uint64_t limit) {
  for (uint64_t n = 1; n <= limit; ++n)
    if (!run(n)) return n - 1;
  die("the sweep found a failure in every run up to its limit");
}

}  // namespace tavo::host
