#include "process_counters.h"

#include <algorithm>

#include "energy_source.h"
#include "network_source.h"

namespace tavo::cli::exporter {

Counters counters_of(const tavo_task_sample& r, const tavo_task_extra* extra) {
  Counters c;
  c[Counter::user_ns] = r.power.total_user;
  c[Counter::system_ns] = r.power.total_system;
  c[Counter::voluntary_switches] = r.power.task_interrupt_wakeups;
  c[Counter::run_queue_wait_ns] = r.wait_state.total_wait_state_time;
  c[Counter::disk_read_bytes] = r.diskio_bytesread;
  c[Counter::disk_written_bytes] = r.diskio_byteswritten;
  c[Counter::major_faults] = r.pageins;
  Traffic t = traffic_of(r);
  c[Counter::rx_bytes] = t.rx_bytes;
  c[Counter::tx_bytes] = t.tx_bytes;
  c[Counter::rx_packets] = t.rx_packets;
  c[Counter::tx_packets] = t.tx_packets;
  c[Counter::gpu_ns] = r.gpu_utilisation;
  c[Counter::energy_nj] = energy_nanojoules(r);
  if (extra != nullptr) {
#define TAVO_EXPORTER_COUNTER_OF(id, group, sgroup, source, reply, rmember, place, member, kind, \
                                 ...)                                                          \
  TAVO_COUNTER_IF_PLACE(extra, place,                                                          \
                        TAVO_COUNTER_IF_KIND(counter, kind, c[Counter::id] = extra->member;))
    TAVO_PROCESS_COUNTERS(TAVO_EXPORTER_COUNTER_OF)
#undef TAVO_EXPORTER_COUNTER_OF
  }
  return c;
}

Gauges gauges_of(const tavo_task_extra& e) {
  Gauges g;
#define TAVO_EXPORTER_GAUGE_OF(id, group, sgroup, source, reply, rmember, place, member, kind, ...) \
  TAVO_COUNTER_IF_PLACE(extra, place, TAVO_COUNTER_IF_KIND(gauge, kind, g[Gauge::id] = e.member;))
  TAVO_PROCESS_COUNTERS(TAVO_EXPORTER_GAUGE_OF)
#undef TAVO_EXPORTER_GAUGE_OF
  // The kernel's RSS is these three (as status's VmRSS is).
  g[Gauge::resident] = e.resident_anon + e.resident_file + e.resident_shared;
  return g;
}

Counters growth(const Counters& now, const Counters& before) {
  Counters g;
  for (size_t i = 0; i < kCounterCount; ++i) {
    g.v[i] = now.v[i] > before.v[i] ? now.v[i] - before.v[i] : 0;
  }
  // User and system are one exact total split by sampling: a half that went
  // down gave its time to the other, which then grows by no more than the total.
  const uint64_t total = now.cpu_ns() > before.cpu_ns() ? now.cpu_ns() - before.cpu_ns() : 0;
  g[Counter::user_ns] = std::min(g[Counter::user_ns], total);
  g[Counter::system_ns] = total - g[Counter::user_ns];
  return g;
}

}  // namespace tavo::cli::exporter
