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

namespace {

// The body of a handler on the sample queue: see the header.
template <typename F>
void on_queue(F&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

void merge_description(Tracker& tracker, host::Source* source,
                       const host::SourceDescription& description, SourceState& state) {
  host::SourceCounts counts;
  if (!tracker.netstats->source_copy_counts(source, &counts)) return;
  if (!description.pid) return;
  const int32_t pid = *description.pid;
  const uint64_t start = description.start.value_or(0);

  UsageEntry entry;
  {
    TableLock lock(*tracker.usage_table_lock);
    if (const UsageEntry* old = tracker.usage_table.peek_entry(pid)) entry = *old;
  }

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
  host::SourceCounts added = state.added;
  network_usage delta{};
  auto add = [](uint64_t& out, std::optional<uint64_t>& seen, const std::optional<uint64_t>& value) {
    if (value && *value > seen.value_or(0)) {
      out = *value - seen.value_or(0);
      seen = *value;
    }
  };
  add(delta.rx_packets, added.rx_packets, counts.rx_packets);
  add(delta.rx_bytes, added.rx_bytes, counts.rx_bytes);
  add(delta.tx_packets, added.tx_packets, counts.tx_packets);
  add(delta.tx_bytes, added.tx_bytes, counts.tx_bytes);

  UsageValue value = make_usage_value(entry);
  TableLock lock(*tracker.usage_table_lock);
  tracker.usage_table.store(pid, std::move(value));
  ProcessTotals& t = tracker.totals[pid];
  if (start != 0 && t.start != 0 && start > t.start) {
    keep_gone(tracker, t.sum);
    t = ProcessTotals{};
  }
  if (t.start == 0) t.start = start;
  if (t.start == start || start == 0) {
    t.sum.pid = pid;
    t.sum.rx_packets += delta.rx_packets;
    t.sum.rx_bytes += delta.rx_bytes;
    t.sum.tx_packets += delta.tx_packets;
    t.sum.tx_bytes += delta.tx_bytes;
  }
  // Only once stored: an update that threw is taken again by the next one.
  state.added = added;
}

}  // namespace

void keep_gone(Tracker& tracker, const network_usage& totals) noexcept {
  if (totals.rx_packets + totals.tx_packets + totals.rx_bytes + totals.tx_bytes == 0) return;
  std::vector<network_usage>& gone = tracker.gone;
  if (gone.size() >= Tracker::kMaxGone) gone.erase(gone.begin());
  try {
    gone.push_back(totals);
  } catch (...) {
  }
}

void on_query_complete(Tracker& tracker) {
  Tracker* t = &tracker;
  // Posted, never signalled directly: the signal must follow every handler
  // already queued. Only if it cannot be posted is it signalled here: the
  // query's last handlers may then land after the caller has read the table,
  // which beats a caller that waits forever.
  try {
    t->sample_queue->async([t] { t->query_done->signal(); });
  } catch (...) {
    t->query_done->signal();
  }
}

void refresh_all_sources(Tracker& tracker) {
  Tracker* t = &tracker;
  t->netstats->query_all_sources(t->stats_manager, [t] { on_query_complete(*t); });
  t->query_done->wait();
}

void on_source_counts(Tracker& tracker, host::Source* source, const host::SourceCounts&) {
  // The counts are merged when the description arrives.
  on_queue([&] { tracker.netstats->source_query_description(source); });
}

void on_source_description(Tracker& tracker, host::Source* source,
                           const host::SourceDescription& description, SourceState& state) {
  on_queue([&] { merge_description(tracker, source, description, state); });
}

void on_source_removed(Tracker& tracker, host::Source* source,
                       const std::function<void(const host::SourceDescription&)>& description) {
  on_queue([&] {
    host::SourceDescription properties;
    if (tracker.netstats->source_copy_properties(source, &properties)) description(properties);
  });
  tracker.netstats->source_release(source);
}

void on_new_source(Tracker& tracker, host::Source* source) {
  Tracker* t = &tracker;
  host::NetStats* ns = t->netstats;
  ns->source_retain(source);
  bool removed_set = false;
  on_queue([&] {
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
    removed_set = true;
    ns->source_set_counts_block(source, std::move(counts));
    ns->source_set_description_block(source, std::move(description));
  });
  // A source left without its removed handler is not watched: nothing would
  // drop the reference later.
  if (!removed_set) ns->source_release(source);
}

void network_usage_init(Context& ctx) {
  // A start that threw is resumed where it stopped, never redone: the
  // manager lives for the process and its handlers point at this tracker.
  if (!ctx.tracker) ctx.tracker.reset(new Tracker(ctx.host));
  Tracker* t = ctx.tracker.get();
  if (!t->query_done) t->query_done = ctx.host.semaphore_create(0);
  if (!t->usage_table_lock) t->usage_table_lock = ctx.host.semaphore_create(1);
  if (!t->sample_queue) t->sample_queue = ctx.host.queue_create("ostra sample queue");
  if (!t->update_queue) t->update_queue = ctx.host.queue_create("ostra update queue");
  if (t->stats_manager == nullptr) {
    // The queue's thread starts with its first closure and may fail to:
    // here a retry loses nothing, inside the framework's first query it
    // would lose the sockets that query found.
    t->sample_queue->async([] {});
    t->stats_manager = t->netstats->manager_create(
        t->sample_queue.get(), [t](host::Source* source) { on_new_source(*t, source); });
  }
  if (!t->watching) {
    t->netstats->add_all_tcp(t->stats_manager);
    t->netstats->add_all_udp(t->stats_manager);
    t->watching = true;
  }
  refresh_all_sources(*t);
}

}  // namespace tavo::netusage
