// The network usage tracker: per process id, the largest traffic counters that
// any one of its sockets has reported, and beside them the totals over all its
// sockets. It is started once per context, runs its handlers on its own serial
// queue and is never stopped.
//
// An entry belongs to one process instance (pid and start stamp): a
// description from a later instance on the pid starts the entry again, one
// from an earlier instance is dropped.
//
// Waits on query_done never happen on sample_queue: the signal that ends them
// runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/netstats.h"
#include "netusage/usage_table.h"
#include "sampling/context.h"

namespace tavo::netusage {

inline constexpr uint64_t NETWORK_REFRESH_INTERVAL = 1'000'000'000;

struct ProcessTotals {
  network_usage sum{};
  uint64_t start = 0;  // as in UsageEntry
};

// Holds the table's lock (a semaphore of count 1) for one scope, whichever
// way the scope ends: an allocation that fails under it must not leave every
// later query waiting.
class TableLock {
 public:
  explicit TableLock(host::Semaphore& lock) : lock_(lock) { lock_.wait(); }
  ~TableLock() { lock_.signal(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  host::Semaphore& lock_;
};

class Tracker {
 public:
  explicit Tracker(host::Host& h) : host(h), netstats(h.netstats()) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  host::Host& host;
  host::NetStats* netstats;

  std::unique_ptr<host::Semaphore> query_done;
  std::unique_ptr<host::Semaphore> usage_table_lock;
  UsageTable usage_table;
  // Per process instance, every source's traffic summed, closed ones
  // included. Under usage_table_lock too; pruned only when the instance has
  // gone, so that it never goes down while the process lives.
  std::unordered_map<int32_t, ProcessTotals> totals;
  // Totals of instances that have gone, oldest first, for the exits of
  // those processes (take_gone_totals); under usage_table_lock. Past
  // kMaxGone the oldest go uncredited.
  static constexpr size_t kMaxGone = 4096;
  std::vector<network_usage> gone;
  host::Manager* stats_manager = nullptr;
  bool watching = false;  // TCP and UDP added to the manager
  // Touched only on update_queue.
  uint64_t last_refresh_time = 0;

  // Declared last so that they go first: their pending closures point here.
  std::unique_ptr<host::Queue> sample_queue;
  std::unique_ptr<host::Queue> update_queue;
};

// Keeps `totals`, of an instance that has gone, for its exit. Under
// usage_table_lock; never throws (a full or failed list drops the oldest).
void keep_gone(Tracker& tracker, const network_usage& totals) noexcept;

// Creates the tracker in ctx.tracker, makes the framework watch every TCP and
// UDP socket and returns once the first full query has ended. No guard of its
// own: callers hold ctx.network_mutex, or call it once themselves. Never on
// the tracker's sample queue. After an exception, calling it again carries the
// start-up on from the step that threw.
void network_usage_init(Context& ctx);

// One full query, then one wait for an end-of-query signal.
void refresh_all_sources(Tracker& tracker);

// What the tracker remembers of one source, for the totals: the counts it
// has already added. Lives in the source's closures.
struct SourceState {
  host::SourceCounts added;
};

// The handlers, exposed for tests that drive them one by one. They run on the
// sample queue, where an exception would end the process: one that runs out of
// memory drops its update instead (the counts come again with the next query).
void on_new_source(Tracker& tracker, host::Source* source);
void on_source_counts(Tracker& tracker, host::Source* source, const host::SourceCounts& counts);
void on_source_description(Tracker& tracker, host::Source* source,
                           const host::SourceDescription& description, SourceState& state);
// Runs `description` (the removed closure's own copy) on the source's
// properties, then drops the tracker's reference to the source.
void on_source_removed(Tracker& tracker, host::Source* source,
                       const std::function<void(const host::SourceDescription&)>& description);
void on_query_complete(Tracker& tracker);

}  // namespace tavo::netusage
