#include "tavoenergy.h"

#include <cstring>

#include "common/c_boundary.h"

namespace {

// Counters only grow; one that went down belongs to another process (a reused
// pid) or was reset, and its growth is unknown: report none.
uint64_t growth(uint64_t now, uint64_t before, uint8_t* reset) {
  if (now >= before) return now - before;
  *reset |= TAVO_SUBTRACT_RESET_SEEN;
  return 0;
}

int32_t subtract(const tavo_task_sample* now, const tavo_task_sample* before, tavo_task_sample* out,
                 uint8_t* flag) {
  // Copies first: `out` may alias either input.
  tavo_task_sample a;
  tavo_task_sample b;
  std::memcpy(&a, now, sizeof a);
  std::memcpy(&b, before, sizeof b);
  uint8_t reset = 0;

  tavo_task_sample r = a;
  auto sub = [&](uint64_t tavo_task_sample::*field) { r.*field = growth(a.*field, b.*field, &reset); };

  r.power.total_user = growth(a.power.total_user, b.power.total_user, &reset);
  r.power.total_system = growth(a.power.total_system, b.power.total_system, &reset);
  r.power.task_interrupt_wakeups =
      growth(a.power.task_interrupt_wakeups, b.power.task_interrupt_wakeups, &reset);
  r.power.task_platform_idle_wakeups =
      growth(a.power.task_platform_idle_wakeups, b.power.task_platform_idle_wakeups, &reset);
  r.power.task_timer_wakeups_bin_1 =
      growth(a.power.task_timer_wakeups_bin_1, b.power.task_timer_wakeups_bin_1, &reset);
  r.power.task_timer_wakeups_bin_2 =
      growth(a.power.task_timer_wakeups_bin_2, b.power.task_timer_wakeups_bin_2, &reset);

  r.network.rx_packets = growth(a.network.rx_packets, b.network.rx_packets, &reset);
  r.network.tx_packets = growth(a.network.tx_packets, b.network.tx_packets, &reset);
  r.network.rx_bytes = growth(a.network.rx_bytes, b.network.rx_bytes, &reset);
  r.network.tx_bytes = growth(a.network.tx_bytes, b.network.tx_bytes, &reset);

  r.wait_state.total_wait_state_time =
      growth(a.wait_state.total_wait_state_time, b.wait_state.total_wait_state_time, &reset);
  r.wait_state.total_wait_sfi_state_time = growth(
      a.wait_state.total_wait_sfi_state_time, b.wait_state.total_wait_sfi_state_time, &reset);

  for (int i = 0; i < 7; ++i) r.cpu_time_qos[i] = growth(a.cpu_time_qos[i], b.cpu_time_qos[i], &reset);

  sub(&tavo_task_sample::diskio_bytesread);
  sub(&tavo_task_sample::diskio_byteswritten);
  sub(&tavo_task_sample::pageins);
  sub(&tavo_task_sample::gpu_utilisation);
  sub(&tavo_task_sample::task_energy);
  sub(&tavo_task_sample::task_ptime);
  sub(&tavo_task_sample::task_pset_switches);

  std::memcpy(out, &r, sizeof r);
  if (flag != nullptr) *flag |= reset;
  return 0;
}

}  // namespace

extern "C" TAVO_ENERGY_EXPORT int32_t tavo_task_subtract(const tavo_task_sample* now,
                                                         const tavo_task_sample* before,
                                                         tavo_task_sample* out, uint8_t* flag) {
  if (now == nullptr || before == nullptr || out == nullptr) return tavo::null_argument(-1);
  return tavo::c_call(-1, [&] { return subtract(now, before, out, flag); });
}
