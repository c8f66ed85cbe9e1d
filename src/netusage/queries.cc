#include "netusage/queries.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace tavo::netusage {

void refresh_if_due(Tracker& tracker, uint64_t timestamp) {
  if (timestamp != 0 && timestamp - tracker.last_refresh_time < NETWORK_REFRESH_INTERVAL) return;
  refresh_all_sources(tracker);
  // Only a refresh that ended counts: one that threw is tried again next time.
  if (timestamp != 0) tracker.last_refresh_time = timestamp;
}

int32_t compare_usage_by_pid(const network_usage* a, const network_usage* b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a->pid) - static_cast<uint32_t>(b->pid));
}

void get_network_usage_pid(Tracker& tracker, int32_t pid, network_usage* out, uint64_t timestamp) {
  Tracker* t = &tracker;
  // An exception on the queue's thread would end the process: it is carried
  // back to this caller instead.
  std::exception_ptr failed;
  t->update_queue->sync([t, timestamp, &failed] {
    try {
      refresh_if_due(*t, timestamp);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);

  UsageValue value;
  {
    TableLock lock(*t->usage_table_lock);
    value = t->usage_table.find(pid);
  }
  // Copied outside the lock: our own reference keeps the record whole.
  if (value) std::memcpy(out, value.get(), sizeof(network_usage));
}

void get_network_usage(Tracker& tracker, tavo_task_sample* records, int32_t count) {
  refresh_all_sources(tracker);
  if (records == nullptr) return;

  TableLock lock(*tracker.usage_table_lock);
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
}

}  // namespace tavo::netusage
