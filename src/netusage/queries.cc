#include "netusage/queries.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavo::netusage {

void refresh_if_due(Tracker& tracker, uint64_t timestamp) {
  if (timestamp != 0) {
    if (timestamp - tracker.last_refresh_time < NETWORK_REFRESH_INTERVAL) return;
    tracker.last_refresh_time = timestamp;
  }
  refresh_all_sources(tracker);
}

int32_t compare_usage_by_pid(const network_usage* a, const network_usage* b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a->pid) - static_cast<uint32_t>(b->pid));
}

void get_network_usage_pid(Tracker& tracker, int32_t pid, network_usage* out, uint64_t timestamp) {
  Tracker* t = &tracker;
  t->update_queue->sync([t, timestamp] { refresh_if_due(*t, timestamp); });

  t->usage_table_lock->wait();
  UsageValue value = t->usage_table.find(pid);
  t->usage_table_lock->signal();
  // Copied outside the lock: our own reference keeps the record whole.
  if (value) std::memcpy(out, value.get(), sizeof(network_usage));
}

void get_network_usage(Tracker& tracker, tavo_task_sample* records, int32_t count) {
  refresh_all_sources(tracker);
  if (records == nullptr) return;

  tracker.usage_table_lock->wait();
  const size_t n = tracker.usage_table.count();
  // Borrowed: the table keeps the values alive while the lock is held.
  std::unique_ptr<const network_usage*[]> values(new const network_usage*[n ? n : 1]);
  tracker.usage_table.get_values(values.get());
  std::qsort(values.get(), n, sizeof(const network_usage*), [](const void* a, const void* b) {
    return static_cast<int>(compare_usage_by_pid(*static_cast<const network_usage* const*>(a),
                                                 *static_cast<const network_usage* const*>(b)));
  });

  size_t i = 0;
  int32_t j = 0;
  while (i < n) {
    const int32_t pid = values[i]->pid;
    if (j < count && pid >= records[j].pid) {
      if (pid > records[j].pid) {
        ++j;
      } else {
        std::memcpy(&records[j].network, values[i], sizeof(network_usage));
        ++i;
        ++j;
      }
    } else {
      tracker.usage_table.remove(pid);
      ++i;
    }
  }
  tracker.usage_table_lock->signal();
}

}  // namespace tavo::netusage
