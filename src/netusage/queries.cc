#include "netusage/queries.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

namespace tavo::netusage {

namespace {
// Whether the entry stamped `start` belongs to the process now on `pid`; an
// entry without a stamp, or a pid whose process has just gone, cannot tell.
bool same_instance(Tracker& tracker, int32_t pid, uint64_t start) {
  if (start == 0) return true;
  const uint64_t now = tracker.netstats->process_start(pid);
  return now == 0 || now == start;
}
}  // namespace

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
  if (!value || !same_instance(tracker, pid, value->start)) return;
  // Copied outside the lock: our own reference keeps the record whole.
  std::memcpy(out, &value->record, sizeof(network_usage));
}

bool get_network_totals(Tracker& tracker, int32_t pid, network_usage* out) {
  network_usage sum{};
  uint64_t start = 0;
  {
    TableLock lock(*tracker.usage_table_lock);
    auto it = tracker.totals.find(pid);
    if (it == tracker.totals.end()) return false;
    sum = it->second.sum;
    start = it->second.start;
  }
  // Those of an instance that has just gone are still its own, as of the
  // refresh that a caller asks about; a later process on the pid has none.
  if (!same_instance(tracker, pid, start)) return false;
  *out = sum;
  return true;
}

void take_gone_totals(Tracker& tracker, std::vector<network_usage>* out) {
  out->clear();
  TableLock lock(*tracker.usage_table_lock);
  out->swap(tracker.gone);
}

void copy_totals(Tracker& tracker, std::vector<network_usage>* out) {
  out->clear();
  {
    TableLock lock(*tracker.usage_table_lock);
    out->reserve(tracker.totals.size());
    for (const auto& [pid, t] : tracker.totals) {
      out->push_back(t.sum);
      out->back().pid = pid;
    }
  }
  std::sort(out->begin(), out->end(), [](const network_usage& a, const network_usage& b) {
    return a.pid < b.pid;
  });
}

void drop_other_instances(Tracker& tracker) {
  struct Held {
    int32_t pid;
    uint64_t start;
    bool totals;
  };
  std::vector<Held> held;
  {
    TableLock lock(*tracker.usage_table_lock);
    const size_t n = tracker.usage_table.count();
    std::unique_ptr<const UsageEntry*[]> entries(new const UsageEntry*[n ? n : 1]);
    tracker.usage_table.get_entries(entries.get());
    held.reserve(n + tracker.totals.size());
    for (size_t i = 0; i < n; ++i)
      if (entries[i]->start != 0) held.push_back({entries[i]->record.pid, entries[i]->start, false});
    for (const auto& [pid, t] : tracker.totals)
      if (t.start != 0) held.push_back({pid, t.start, true});
  }

  // Read outside the lock: each is a read of the process's own files.
  std::vector<Held> stale;
  for (const Held& h : held) {
    const uint64_t now = tracker.netstats->process_start(h.pid);
    // A record stays while its process may still be in the pass (it may have
    // exited since it was listed); totals go once their instance has gone.
    if (now == h.start || (!h.totals && now == 0)) continue;
    stale.push_back(h);
  }
  if (stale.empty()) return;
  TableLock lock(*tracker.usage_table_lock);
  for (const Held& h : stale) {
    if (h.totals) {
      auto it = tracker.totals.find(h.pid);
      if (it != tracker.totals.end() && it->second.start == h.start) {
        keep_gone(tracker, it->second.sum);
        tracker.totals.erase(it);
      }
    } else {
      const UsageEntry* e = tracker.usage_table.peek_entry(h.pid);
      if (e != nullptr && e->start == h.start) tracker.usage_table.remove(h.pid);
    }
  }
}

void get_network_usage(Tracker& tracker, tavo_task_sample* records, int32_t count) {
  refresh_all_sources(tracker);
  if (records == nullptr) return;
  drop_other_instances(tracker);

  TableLock lock(*tracker.usage_table_lock);
  const size_t n = tracker.usage_table.count();
  // Borrowed: the table keeps the values alive while the lock is held.
  std::unique_ptr<const network_usage*[]> values(new const network_usage*[n ? n : 1]);
  {
    std::unique_ptr<const UsageEntry*[]> entries(new const UsageEntry*[n ? n : 1]);
    tracker.usage_table.get_entries(entries.get());
    for (size_t i = 0; i < n; ++i) values[i] = &entries[i]->record;
  }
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
  // Totals without a start stamp cannot tell when their process has gone:
  // they leave with the pid, as the records do.
  const tavo_task_sample* first = records;
  const tavo_task_sample* end = records + (count > 0 ? count : 0);
  for (auto it = tracker.totals.begin(); it != tracker.totals.end();) {
    const int32_t pid = it->first;
    const tavo_task_sample* at = std::lower_bound(
        first, end, pid, [](const tavo_task_sample& r, int32_t p) { return r.pid < p; });
    const bool listed = at != end && at->pid == pid;
    if (it->second.start == 0 && !listed) {
      keep_gone(tracker, it->second.sum);
      it = tracker.totals.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavo::netusage
