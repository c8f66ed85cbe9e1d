#include "host/linux/energy/energy_source.h"

#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

EnergySource::EnergySource(ProcessSource* inner, const MachineEnergyConfig& config)
    : inner_(inner), machine_(config) {}

bool EnergySource::wanted(uint32_t groups) const {
  return (groups & kGroupEnergy) != 0 && machine_.available();
}

bool EnergySource::reading(MachineReading* m) { return machine_.read(inner_->clock_ns(), m); }

// A pass reads its processes over the whole walk: the machine is read on
// both sides, and the pass stands at the middle, where a caller timing the
// pass from outside puts it too.
kern_return_t EnergySource::list(uint32_t groups, bool with_kernel, ProcessListing* out) {
  const bool energy = wanted(groups);
  MachineReading before;
  bool have_before = false;
  if (energy) {
    std::lock_guard<std::mutex> lock(mu_);
    have_before = reading(&before);
  }
  kern_return_t kr = inner_->list(groups, with_kernel, out);
  out->energy_pass = 0;
  if (kr != kSuccess || !energy) return kr;
  std::lock_guard<std::mutex> lock(mu_);
  MachineReading after;
  // The exits since the last pass, taken after the walk: each is either in
  // it (a zombie) or gone before its end, and its share is set with the
  // others' before the kernel takes what is left.
  fresh_exits_.clear();
  if (watching_exits_) {
    uint64_t lost = 0;
    if (inner_->exits_take(&fresh_exits_, &lost) == kSuccess) exits_lost_ += lost;
  }
  if (have_before && reading(&after)) {
    const MachineReading middle{before.energy_nj + (after.energy_nj - before.energy_nj) / 2,
                                before.cpu_ns + (after.cpu_ns - before.cpu_ns) / 2};
    shares_.pass(middle, out, &fresh_exits_);
  } else {
    shares_.hold(out);
  }
  for (const ExitedTask& e : fresh_exits_) {
    if (exits_.size() >= kMaxHeldExits) {
      ++exits_lost_;
      continue;
    }
    exits_.push_back(e);
  }
  return kr;
}

kern_return_t EnergySource::read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                                 ProcessInstance* found, ProcessCounters* out) {
  kern_return_t kr = inner_->read(pid, expect, groups, found, out);
  if (kr != kSuccess || !wanted(groups)) return kr;
  std::lock_guard<std::mutex> lock(mu_);
  MachineReading m;
  out->energy_nj = reading(&m)
                       ? shares_.single(*found, saturating_add(out->user_ns, out->system_ns), m)
                       : shares_.held(*found);
  return kr;
}

kern_return_t EnergySource::kernel_totals(uint32_t groups, ProcessCounters* out) {
  kern_return_t kr = inner_->kernel_totals(groups, out);
  if (kr != kSuccess || !wanted(groups)) return kr;
  std::lock_guard<std::mutex> lock(mu_);
  MachineReading m;
  out->energy_nj = reading(&m) ? shares_.kernel(m) : shares_.held_kernel();
  return kr;
}

int EnergySource::executable_path(const ProcessInstance& p, char* buf, uint32_t size) {
  return inner_->executable_path(p, buf, size);
}

int EnergySource::command_name(const ProcessInstance& p, char* buf, uint32_t size) {
  return inner_->command_name(p, buf, size);
}

uint64_t EnergySource::clock_ns() { return inner_->clock_ns(); }

uint32_t EnergySource::effective_uid() { return inner_->effective_uid(); }

NetStats* EnergySource::netstats() { return inner_->netstats(); }

kern_return_t EnergySource::exits_watch(size_t buffer_bytes) {
  kern_return_t kr = inner_->exits_watch(buffer_bytes);
  std::lock_guard<std::mutex> lock(mu_);
  watching_exits_ = kr == kSuccess;
  return kr;
}

// Those a pass took first, with their shares; then those since, whose
// shares (taken after the last pass) stay with the kernel.
kern_return_t EnergySource::exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
  bool held = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    held = !exits_.empty() || exits_lost_ != 0;
    out->insert(out->end(), exits_.begin(), exits_.end());
    exits_.clear();
    *lost = exits_lost_;
    exits_lost_ = 0;
  }
  uint64_t inner_lost = 0;
  kern_return_t kr = inner_->exits_take(out, &inner_lost);
  *lost += inner_lost;
  // What was held is given even when the inner source fails this time.
  return held ? kSuccess : kr;
}

void EnergySource::settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) {
  inner_->settle(listing, delivered);
  if (listing->energy_pass == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  shares_.settle(listing, delivered);
}

void EnergySource::energy_source(EnergySourceInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  machine_.describe(info);
}

}  // namespace tavo::host::linux_backend
