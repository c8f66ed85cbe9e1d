#include "exporter/network_totals.h"

namespace tavo::cli::exporter {

void put_network_totals(tavo_samples& set) {
  for (int32_t i = 0; i < set.num_tasks; ++i) {
    tavo_task_sample& r = set.tasks[i];
    if (r.pid < 0) continue;
    network_usage totals;
    if (tavo_network_totals(r.pid, &totals) == 0) r.network = totals;
  }
}

const char* network_tracker_name() { return tavo_network_source(); }

}  // namespace tavo::cli::exporter
