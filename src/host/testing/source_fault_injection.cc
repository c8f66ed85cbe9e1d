#include "host/testing/source_fault_injection.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tavo::host {
namespace {

constexpr const char* kNames[kSourceOpCount] = {"list", "read", "executable_path", "command_name",
                                                "kernel_totals"};

constexpr uint32_t bit(SourceOp op) { return uint32_t{1} << static_cast<unsigned>(op); }
constexpr uint32_t kNameOps = bit(SourceOp::kExecutablePath) | bit(SourceOp::kCommandName);
constexpr uint32_t kEveryOp = (uint32_t{1} << kSourceOpCount) - 1;

[[noreturn]] void die(const char* what) { stop_misused("FaultInjectingSource", what); }

// `text` as a name: NUL-free, cut to what `size` holds with its NUL; 0 (none)
// when nothing is left.
int put_name(const char* text, size_t len, char* buf, uint32_t size) {
  size_t n = 0;
  for (size_t i = 0; i < len && n + 1 < size; ++i)
    if (text[i] != '\0') buf[n++] = text[i];
  if (size > 0) buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

const char* source_op_name(SourceOp op) {
  auto i = static_cast<size_t>(op);
  return i < kSourceOpCount ? kNames[i] : "unknown";
}

FaultInjectingSource::FaultInjectingSource(ProcessSource* target) : target_(target) {}

void FaultInjectingSource::fail_nth(SourceOp op, uint64_t nth, SourceFault fault) {
  arm(bit(op), nth, fault);
}

void FaultInjectingSource::fail_nth_call(uint64_t nth, SourceFault fault) {
  arm(kEveryOp, nth, fault);
}

void FaultInjectingSource::arm(uint32_t ops, uint64_t nth, const SourceFault& fault) {
  if (nth == 0) die("nth counts from 1");
  if (!fault.bad_alloc) {
    if ((ops & kNameOps) != 0 && fault.name_result > 0)
      die("a failed name has a result of 0 or less");
    if ((ops & ~kNameOps) != 0 && fault.code == kSuccess)
      die("a failed call has a code other than kSuccess");
  }
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back(Rule{ops, nth, fault, false});
}

void FaultInjectingSource::vanish(int32_t pid, bool during_listing) {
  std::lock_guard<std::mutex> lock(mu_);
  vanishing_.push_back(Vanishing{pid, during_listing});
}

void FaultInjectingSource::fail_listed(int32_t pid, kern_return_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(listed_, [&](const Listed& l) { return l.pid == pid; });
  if (code != kSuccess) listed_.push_back(Listed{pid, code});
}

void FaultInjectingSource::garble_names(int32_t pid, NameFault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(names_, [&](const Names& n) { return n.pid == pid; });
  names_.push_back(Names{pid, std::move(fault)});
}

void FaultInjectingSource::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
  vanishing_.clear();
  listed_.clear();
  names_.clear();
}

uint64_t FaultInjectingSource::calls(SourceOp op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto i = static_cast<size_t>(op);
  return i < kSourceOpCount ? calls_[i] : 0;
}

void FaultInjectingSource::reset_counts() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.fill(0);
}

uint64_t FaultInjectingSource::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

std::optional<SourceFault> FaultInjectingSource::enter(SourceOp op) {
  std::optional<SourceFault> hit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[static_cast<size_t>(op)];
    for (Rule& r : rules_) {
      if ((r.ops & bit(op)) == 0 || r.spent) continue;
      if (r.remaining > 1) {
        --r.remaining;
        continue;
      }
      if (r.fault.repeat == Repeat::kOnce) r.spent = true;
      if (!hit) hit = r.fault;
    }
    if (hit) ++failures_;
  }
  if (hit && hit->bad_alloc) throw std::bad_alloc();
  return hit;
}

bool FaultInjectingSource::gone(int32_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(vanishing_.begin(), vanishing_.end(),
                     [&](const Vanishing& v) { return v.pid == pid; });
}

kern_return_t FaultInjectingSource::list(uint32_t groups, bool with_kernel, ProcessListing* out) {
  if (auto f = enter(SourceOp::kList)) {
    out->clear();
    return f->code;
  }
  kern_return_t kr = target_->list(groups, with_kernel, out);
  if (kr != kSuccess) return kr;
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < out->instances.size(); ++i) {
    const int32_t pid = out->instances[i].pid;
    for (const Listed& l : listed_) {
      if (l.pid != pid) continue;
      out->results[i] = l.code;
      out->counters[i] = ProcessCounters{};
    }
    for (const Vanishing& v : vanishing_) {
      if (v.pid != pid || !v.during_listing) continue;
      out->results[i] = kGone;
      out->counters[i] = ProcessCounters{};
    }
  }
  return kSuccess;
}

kern_return_t FaultInjectingSource::read(int32_t pid, const ProcessInstance* expect,
                                         uint32_t groups, ProcessInstance* found,
                                         ProcessCounters* out) {
  if (auto f = enter(SourceOp::kRead)) return f->code;
  if (gone(pid)) return kGone;
  return target_->read(pid, expect, groups, found, out);
}

int FaultInjectingSource::name(const ProcessInstance& p, char* buf, uint32_t size, bool command) {
  if (auto f = enter(command ? SourceOp::kCommandName : SourceOp::kExecutablePath))
    return f->name_result;
  if (gone(p.pid)) return -1;
  std::optional<NameFault> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Names& n : names_)
      if (n.pid == p.pid || (n.pid == 0 && !fault)) fault = n.fault;
  }
  if (fault && fault->none) return -1;
  if (fault && fault->bytes) return put_name(fault->bytes->data(), fault->bytes->size(), buf, size);
  const int n =
      command ? target_->command_name(p, buf, size) : target_->executable_path(p, buf, size);
  if (n <= 0 || !fault || !fault->keep || static_cast<uint32_t>(n) <= *fault->keep) return n;
  buf[*fault->keep] = '\0';
  return static_cast<int>(*fault->keep);
}

int FaultInjectingSource::executable_path(const ProcessInstance& p, char* buf, uint32_t size) {
  return name(p, buf, size, /*command=*/false);
}

int FaultInjectingSource::command_name(const ProcessInstance& p, char* buf, uint32_t size) {
  return name(p, buf, size, /*command=*/true);
}

kern_return_t FaultInjectingSource::kernel_totals(uint32_t groups, ProcessCounters* out) {
  if (auto f = enter(SourceOp::kKernelTotals)) return f->code;
  return target_->kernel_totals(groups, out);
}

}  // namespace tavo::host
