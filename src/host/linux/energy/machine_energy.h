// The machine's energy and CPU time read together: what the attribution
// shares out. The energy comes from the counters in sysfs, or, only where
// there are none and the user declared one, from a power model.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/linux/energy/cpu_times.h"
#include "host/linux/energy/energy_attribution.h"
#include "host/linux/energy/energy_counters.h"
#include "host/linux/energy/power_model.h"

namespace tavo::host::linux_backend {

struct MachineEnergyConfig {
  std::string sysfs_root = "/sys";
  std::string proc_root = "/proc";  // for stat
  uint64_t hz = 100;                // of stat's ticks
  std::optional<PowerModel> model;  // used only where no counters are found
};

// The configuration the environment asks for: TAVO_SYSFS_ROOT (default
// /sys) and TAVO_POWER_MODEL ("IDLE,BUSY" watts; a malformed value declares
// no model).
MachineEnergyConfig machine_energy_from_environment(const char* proc_root);

class MachineEnergy {
 public:
  explicit MachineEnergy(const MachineEnergyConfig& config);

  // False when there is nothing to share: no counters and no model, or no
  // CPU times to share them by.
  bool available() const { return available_; }
  void describe(EnergySourceInfo* info) const;

  // Reads the counters and the CPU times now. False, with nothing moved, when
  // a counter or the CPU times cannot be read. Not thread-safe.
  bool read(uint64_t now_ns, MachineReading* out);

 private:
  EnergyCounters counters_;
  CpuTimesReader cpu_;
  std::optional<PowerModel> model_;
  bool available_ = false;
  bool stat_missing_ = false;
  bool have_last_ = false;
  uint64_t last_ns_ = 0;
  CpuTimes last_cpu_;
  uint64_t model_nj_ = 0;
};

}  // namespace tavo::host::linux_backend
