#include "net_totals.h"

namespace tavo::cli {

void NetTotals::take(const tavo_samples& newer) {
  if (!enabled_) return;
  const size_t n = newer.num_tasks > 0 ? static_cast<size_t>(newer.num_tasks) : 0;
  newer_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    Entry& e = newer_[i];
    e.pid = newer.tasks[i].pid;
    // No traffic seen yet for the process: it has moved nothing.
    e.known = newer.tasks[i].pid > 0;
    e.usage = network_usage{};
    if (e.known && tavo_network_totals(e.pid, &e.usage) != 0) e.usage = network_usage{};
    e.usage.pid = e.pid;
  }
}

}  // namespace tavo::cli
