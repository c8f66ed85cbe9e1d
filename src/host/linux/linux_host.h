// The Linux backend of the host seam: the emulated host over the Linux
// process source, with each process's share of the machine's energy added.
#pragma once

#include "host/emulated/emulated_host.h"
#include "host/linux/energy/energy_source.h"
#include "host/linux/energy/machine_energy.h"
#include "host/linux/process/proc_source.h"

namespace tavo::host::linux_backend {

namespace detail {
// Built before the host that reads through it.
struct SourceHolder {
  SourceHolder(const char* proc_root, const MachineEnergyConfig& energy_config)
      : source(proc_root), energy(&source, energy_config) {}
  LinuxProcSource source;
  EnergySource energy;
};
}  // namespace detail

class LinuxHost : private detail::SourceHolder, public emulated::EmulatedHost {
 public:
  // `proc_root` is the procfs to read ("/proc"), or a fixture tree laid out
  // like one. Energy comes from the sysfs tree and the power model that the
  // environment names (machine_energy.h), or those of `energy_config`.
  explicit LinuxHost(const char* proc_root = "/proc")
      : LinuxHost(proc_root, machine_energy_from_environment(proc_root)) {}
  LinuxHost(const char* proc_root, const MachineEnergyConfig& energy_config)
      : SourceHolder(proc_root, energy_config), EmulatedHost(&energy) {}

  // False once the wakeup and run-queue counters had to come from the main
  // thread's /proc files because taskstats refused the caller (no
  // CAP_NET_ADMIN): those counters then leave out the other threads.
  bool whole_process_counters() const { return source.whole_process_counters(); }
  LinuxProcSource& process_source() { return source; }
  EnergySource& energy_shares() { return energy; }
};

}  // namespace tavo::host::linux_backend
