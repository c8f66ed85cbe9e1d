// A declared power model for machines without energy counters (most virtual
// machines): the user states the machine's idle and busy watts, and its
// power over an interval is idle + (busy - idle) x CPU utilisation.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavo::host::linux_backend {

struct PowerModel {
  double idle_watts = 0;
  double busy_watts = 0;
};

// "IDLE,BUSY" in watts (decimals allowed): 0 <= IDLE <= BUSY <= 100000.
// False on anything else.
bool parse_power_model(std::string_view text, PowerModel* out);

// nJ over `wall_ns` with `busy_ns` of `total_ns` CPU time busy (utilisation
// 0 when total_ns is 0).
uint64_t model_energy_nj(const PowerModel& m, uint64_t wall_ns, uint64_t busy_ns,
                         uint64_t total_ns);

}  // namespace tavo::host::linux_backend
