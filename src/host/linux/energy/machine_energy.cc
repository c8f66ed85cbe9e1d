#include "host/linux/energy/machine_energy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavo::host::linux_backend {

MachineEnergyConfig machine_energy_from_environment(const char* proc_root) {
  MachineEnergyConfig c;
  c.proc_root = proc_root;
  const long hz = sysconf(_SC_CLK_TCK);
  c.hz = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  if (const char* root = std::getenv("TAVO_SYSFS_ROOT"); root != nullptr && root[0] != '\0')
    c.sysfs_root = root;
  if (const char* model = std::getenv("TAVO_POWER_MODEL"); model != nullptr) {
    PowerModel m;
    if (parse_power_model(model, &m)) c.model = m;
  }
  return c;
}

MachineEnergy::MachineEnergy(const MachineEnergyConfig& config)
    : counters_(config.sysfs_root), cpu_(config.hz) {
  if (!counters_.available()) model_ = config.model;
  // Nothing to share out: no descriptor is kept for the CPU times either.
  stat_missing_ = (counters_.available() || model_.has_value()) && !cpu_.open(config.proc_root);
  available_ = cpu_.available();
}

void MachineEnergy::describe(EnergySourceInfo* info) const {
  *info = EnergySourceInfo{};
  if (available_ && counters_.available()) {
    info->source = counters_.source();
    std::snprintf(info->zones, sizeof info->zones, "%s", counters_.zones().c_str());
  } else if (available_) {
    info->source = "model";
    std::snprintf(info->zones, sizeof info->zones, "declared: idle %g W, busy %g W",
                  model_->idle_watts, model_->busy_watts);
  } else if (stat_missing_) {
    std::snprintf(info->zones, sizeof info->zones, "no CPU times (stat) to share energy by");
  } else {
    std::snprintf(info->zones, sizeof info->zones, "%s", counters_.zones().c_str());
  }
}

bool MachineEnergy::read(uint64_t now_ns, MachineReading* out) {
  if (!available_) return false;
  CpuTimes cpu;
  if (!cpu_.read(&cpu)) return false;
  uint64_t energy = 0;
  if (counters_.available()) {
    if (!counters_.read(&energy)) return false;
  } else {
    if (have_last_ && now_ns > last_ns_ && cpu.total_ns >= last_cpu_.total_ns) {
      const uint64_t total = cpu.total_ns - last_cpu_.total_ns;
      const uint64_t idle = cpu.idle_ns >= last_cpu_.idle_ns ? cpu.idle_ns - last_cpu_.idle_ns : 0;
      model_nj_ +=
          model_energy_nj(*model_, now_ns - last_ns_, total > idle ? total - idle : 0, total);
    }
    energy = model_nj_;
  }
  have_last_ = true;
  last_ns_ = now_ns;
  last_cpu_ = cpu;
  out->energy_nj = energy;
  out->cpu_ns = cpu.total_ns;
  return true;
}

}  // namespace tavo::host::linux_backend
