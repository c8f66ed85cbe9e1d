#include "netusage/tracker.h"

#include <functional>
#include <memory>

namespace tavo::netusage {

void TrackerDeleter::operator()(Tracker* tracker) const {
  // The framework's copies of the handlers point at the tracker: a context is
  // only destroyed with its host (tests over the fake), whose framework goes
  // with it. The default context never is.
  delete tracker;
}

void on_query_complete(Tracker& tracker) {
  Tracker* t = &tracker;
  // Posted, never signalled directly: the signal must follow every handler
  // already queued.
  t->sample_queue->async([t] { t->query_done->signal(); });
}

void refresh_all_sources(Tracker& tracker) {
  Tracker* t = &tracker;
  t->netstats->query_all_sources(t->stats_manager, [t] { on_query_complete(*t); });
  t->query_done->wait();
}

void on_source_counts(Tracker& tracker, host::Source* source, const host::SourceCounts&) {
  // The counts are merged when the description arrives.
  tracker.netstats->source_query_description(source);
}

void on_source_description(Tracker& tracker, host::Source* source,
                           const host::SourceDescription& description, SourceState& state) {
  host::SourceCounts counts;
  if (!tracker.netstats->source_copy_counts(source, &counts)) return;
  if (!description.pid) return;
  const int32_t pid = *description.pid;
  const uint64_t start = description.start.value_or(0);

  UsageEntry entry;
  tracker.usage_table_lock->wait();
  if (const UsageEntry* old = tracker.usage_table.peek_entry(pid)) entry = *old;
  tracker.usage_table_lock->signal();

  if (start != 0 && entry.start != 0 && start != entry.start) {
    // Start stamps grow with time: the later instance owns the pid.
    if (start < entry.start) return;
    entry = UsageEntry{};
  }
  if (entry.start == 0) entry.start = start;

  network_usage& record = entry.record;
  record.pid = pid;
  auto raise = [](uint64_t& field, const std::optional<uint64_t>& value) {
    if (value && *value > field) field = *value;
  };
  raise(record.rx_packets, counts.rx_packets);
  raise(record.rx_bytes, counts.rx_bytes);
  raise(record.tx_packets, counts.tx_packets);
  raise(record.tx_bytes, counts.tx_bytes);

  // The totals take what the source moved since it was last described, for
  // whoever owns it now: a socket handed to another process gives the new
  // owner only what it moves from then on.
  network_usage delta{};
  auto add = [](uint64_t& out, std::optional<uint64_t>& added,
                const std::optional<uint64_t>& value) {
    if (value && *value > added.value_or(0)) {
      out = *value - added.value_or(0);
      added = *value;
    }
  };
  add(delta.rx_packets, state.added.rx_packets, counts.rx_packets);
  add(delta.rx_bytes, state.added.rx_bytes, counts.rx_bytes);
  add(delta.tx_packets, state.added.tx_packets, counts.tx_packets);
  add(delta.tx_bytes, state.added.tx_bytes, counts.tx_bytes);

  UsageValue value = make_usage_value(entry);
  tracker.usage_table_lock->wait();
  tracker.usage_table.store(pid, std::move(value));
  ProcessTotals& t = tracker.totals[pid];
  if (start != 0 && t.start != 0 && start > t.start) t = ProcessTotals{};
  if (t.start == 0) t.start = start;
  if (t.start == start || start == 0) {
    t.sum.pid = pid;
    t.sum.rx_packets += delta.rx_packets;
    t.sum.rx_bytes += delta.rx_bytes;
    t.sum.tx_packets += delta.tx_packets;
    t.sum.tx_bytes += delta.tx_bytes;
  }
  tracker.usage_table_lock->signal();
}

void on_source_removed(Tracker& tracker, host::Source* source,
                       const std::function<void(const host::SourceDescription&)>& description) {
  host::SourceDescription properties;
  if (tracker.netstats->source_copy_properties(source, &properties)) description(properties);
  tracker.netstats->source_release(source);
}

void on_new_source(Tracker& tracker, host::Source* source) {
  Tracker* t = &tracker;
  host::NetStats* ns = t->netstats;
  ns->source_retain(source);
  // The closures hold the source without a reference of their own: the
  // tracker's one reference lasts until the removed handler drops it. The
  // framework's copies of the description closure share one state.
  auto state = std::make_shared<SourceState>();
  std::function<void(const host::SourceDescription&)> description =
      [t, source, state](const host::SourceDescription& d) {
        on_source_description(*t, source, d, *state);
      };
  std::function<void()> removed = [t, source, description] {
    on_source_removed(*t, source, description);
  };
  std::function<void(const host::SourceCounts&)> counts =
      [t, source](const host::SourceCounts& c) { on_source_counts(*t, source, c); };
  ns->source_set_removed_block(source, std::move(removed));
  ns->source_set_counts_block(source, std::move(counts));
  ns->source_set_description_block(source, std::move(description));
}

void network_usage_init(Context& ctx) {
  ctx.tracker.reset(new Tracker(ctx.host));
  Tracker* t = ctx.tracker.get();
  t->query_done = ctx.host.semaphore_create(0);
  t->usage_table_lock = ctx.host.semaphore_create(1);
  t->sample_queue = ctx.host.queue_create("ostra sample queue");
  t->update_queue = ctx.host.queue_create("ostra update queue");
  t->stats_manager = t->netstats->manager_create(
      t->sample_queue.get(), [t](host::Source* source) { on_new_source(*t, source); });
  t->netstats->add_all_tcp(t->stats_manager);
  t->netstats->add_all_udp(t->stats_manager);
  refresh_all_sources(*t);
}

}  // namespace tavo::netusage
