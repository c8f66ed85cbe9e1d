#include "process_counters.h"

#include "energy_source.h"
#include "network_source.h"

namespace tavo::cli::exporter {

counters counters_of(const tavo_task_sample& r) {
  counters c;
  c[counter::user_ns] = r.power.total_user;
  c[counter::system_ns] = r.power.total_system;
  c[counter::voluntary_switches] = r.power.task_interrupt_wakeups;
  c[counter::run_queue_wait_ns] = r.wait_state.total_wait_state_time;
  c[counter::disk_read_bytes] = r.diskio_bytesread;
  c[counter::disk_written_bytes] = r.diskio_byteswritten;
  c[counter::major_faults] = r.pageins;
  traffic t = traffic_of(r);
  c[counter::rx_bytes] = t.rx_bytes;
  c[counter::tx_bytes] = t.tx_bytes;
  c[counter::rx_packets] = t.rx_packets;
  c[counter::tx_packets] = t.tx_packets;
  c[counter::gpu_ns] = r.gpu_utilisation;
  c[counter::energy_nj] = energy_nanojoules(r);
  return c;
}

counters growth(const counters& now, const counters& before) {
  counters g;
  for (size_t i = 0; i < kCounterCount; ++i) {
    g.v[i] = now.v[i] > before.v[i] ? now.v[i] - before.v[i] : 0;
  }
  return g;
}

}  // namespace tavo::cli::exporter
