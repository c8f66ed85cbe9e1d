// A ProcessSource that forwards to another and makes chosen answers go wrong,
// as the kernel's can: the Nth call of an operation fails (once or from then
// on) with a chosen result or by running out of memory, a process vanishes
// between its listing and its read, a listed process cannot be read, names
// come back cut short or garbled. A failed call does not reach the target.
//
//   LinuxProcSource proc("/proc");
//   FaultInjectingSource faults(&proc);
//   faults.fail_nth(SourceOp::kRead, 2, {.code = kDenied});
//   faults.vanish(child_pid);                   // listed, then gone
//   faults.garble_names(child_pid, {.keep = 3});  // "cat" of "cat-long-name"
//
// With no fault armed it changes nothing: the conformance suite
// (tests/process_source_conformance_test.cc) holds it to every source's
// contract over each real source.
//
// Thread safety: as the target; counts and arming are guarded by one lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/process_source.h"
#include "host/testing/fault_injection.h"

namespace tavo::host {

enum class SourceOp : uint8_t {
  kList,
  kRead,
  kExecutablePath,
  kCommandName,
  kKernelTotals,
};
inline constexpr size_t kSourceOpCount = 5;

// "list", "read", ...
const char* source_op_name(SourceOp op);

// What an injected failure does. list, read and kernel_totals return `code`
// (list with an empty listing); executable_path and command_name return
// `name_result`. With `bad_alloc` the call throws std::bad_alloc instead, as
// an allocation inside it would.
struct SourceFault {
  kern_return_t code = kIoError;
  int name_result = -1;
  bool bad_alloc = false;
  Repeat repeat = Repeat::kOnce;
};

// How a process's names come back: the first `keep` bytes of the real one,
// or `bytes` in its place (cut to the buffer, NUL-free), or none at all.
struct NameFault {
  std::optional<uint32_t> keep = std::nullopt;
  std::optional<std::string> bytes = std::nullopt;
  bool none = false;
};

class FaultInjectingSource : public ProcessSource {
 public:
  // `target` is not owned and must outlive the wrapper.
  explicit FaultInjectingSource(ProcessSource* target);
  ProcessSource* target() const { return target_; }

  // Makes the nth call of `op` from now on (1 is the next one) fail as
  // `fault` says; with kFromThenOn every later call of it too. A fault that
  // cannot fail (code kSuccess, a name result above 0, nth 0) stops the
  // process with a message.
  void fail_nth(SourceOp op, uint64_t nth, SourceFault fault = {});
  // The same, counting the calls of every operation above together: for a
  // sweep (sweep_failures) that fails each call of a scenario in turn.
  void fail_nth_call(uint64_t nth, SourceFault fault = {});

  // The process on `pid` vanishes between its listing and its read: a
  // listing still shows it as read (with `during_listing`, as kGone: gone
  // by the walk's own read), but every read of it is kGone and its names are
  // none, as once it has been reaped. A later holder of the pid too.
  void vanish(int32_t pid, bool during_listing = false);
  // Every listing shows `pid` with `code` (kDenied: a process the caller may
  // not read), its counters zero; kSuccess lifts it.
  void fail_listed(int32_t pid, kern_return_t code);
  // Names of `pid` (0: of every process) come back as `fault` says.
  void garble_names(int32_t pid, NameFault fault);

  // Disarms every fault, vanishing and name; the counts stay.
  void clear_faults();

  // Calls that reached the wrapper, failed ones included.
  uint64_t calls(SourceOp op) const;
  void reset_counts();
  // Failures injected so far, by fail_nth (not vanishings or names).
  uint64_t failures() const;

  kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) override;
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                     ProcessInstance* found, ProcessCounters* out) override;
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override;
  int command_name(const ProcessInstance& p, char* buf, uint32_t size) override;
  kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) override;
  uint64_t clock_ns() override { return target_->clock_ns(); }
  uint32_t effective_uid() override { return target_->effective_uid(); }
  NetStats* netstats() override { return target_->netstats(); }
  void energy_source(EnergySourceInfo* info) override { target_->energy_source(info); }
  void settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) override {
    target_->settle(listing, delivered);
  }

 private:
  struct Rule {
    uint32_t ops;        // bit per SourceOp
    uint64_t remaining;  // matching calls until it fires
    SourceFault fault;
    bool spent;
  };
  struct Vanishing {
    int32_t pid;
    bool during_listing;
  };
  struct Listed {
    int32_t pid;
    kern_return_t code;
  };
  struct Names {
    int32_t pid;
    NameFault fault;
  };

  void arm(uint32_t ops, uint64_t nth, const SourceFault& fault);
  // Counts the call; the fault to inject, if any. Throws for bad_alloc.
  std::optional<SourceFault> enter(SourceOp op);
  // Whether reads of `pid` find it gone now.
  bool gone(int32_t pid) const;
  int name(const ProcessInstance& p, char* buf, uint32_t size, bool command);

  ProcessSource* target_;
  mutable std::mutex mu_;
  std::array<uint64_t, kSourceOpCount> calls_{};
  uint64_t failures_ = 0;
  std::vector<Rule> rules_;
  std::vector<Vanishing> vanishing_;
  std::vector<Listed> listed_;
  std::vector<Names> names_;
};

}  // namespace tavo::host
