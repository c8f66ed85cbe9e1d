// A process source that adds each instance's share of the machine's energy
// (energy_nj) to what another source reads: the Linux backend's energy.
//
// Every read that asks for kGroupEnergy takes one reading of the machine
// (counters and /proc/stat) just after the inner source's: a pass shares out
// the interval since the previous pass, a single read the interval since
// that instance's last reading. Reads that do not ask leave energy_nj 0 and
// the figures where they were.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/linux/energy/energy_attribution.h"
#include "host/linux/energy/machine_energy.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

class EnergySource : public ProcessSource {
 public:
  // `inner` is not owned and must outlive this.
  EnergySource(ProcessSource* inner, const MachineEnergyConfig& config);

  kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) override;
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                     ProcessInstance* found, ProcessCounters* out) override;
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override;
  int command_name(const ProcessInstance& p, char* buf, uint32_t size) override;
  kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) override;
  uint64_t clock_ns() override;
  uint32_t effective_uid() override;
  NetStats* netstats() override;
  kern_return_t exits_watch(size_t buffer_bytes) override;
  kern_return_t exits_take(std::vector<ExitedTask>* out, uint64_t* lost) override;
  void energy_source(EnergySourceInfo* info) override;
  void settle(ProcessListing* listing, const std::vector<uint8_t>& delivered) override;

 private:
  bool wanted(uint32_t groups) const;
  // A reading of the machine; false when none can be had. Under mu_.
  bool reading(MachineReading* m);

  // Exits held past a pass for exits_take beyond this many are lost (and
  // counted): nobody takes them.
  static constexpr size_t kMaxHeldExits = 65536;

  ProcessSource* inner_;
  std::mutex mu_;
  bool watching_exits_ = false;
  // Exits taken with a pass, their figures set, for exits_take.
  std::vector<ExitedTask> exits_;
  std::vector<ExitedTask> fresh_exits_;
  uint64_t exits_lost_ = 0;
  MachineEnergy machine_;
  EnergyAttribution shares_;
};

}  // namespace tavo::host::linux_backend
