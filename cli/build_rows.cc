#include "build_rows.h"

#include "escape.h"

namespace tavo::cli {
namespace {

uint64_t growth(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// The record pair's network growth from their totals.
void totals_growth(const network_usage& now, const network_usage& before, network_usage* out) {
  out->rx_packets = growth(now.rx_packets, before.rx_packets);
  out->tx_packets = growth(now.tx_packets, before.tx_packets);
  out->rx_bytes = growth(now.rx_bytes, before.rx_bytes);
  out->tx_bytes = growth(now.tx_bytes, before.tx_bytes);
}

// The set's extension record at `i`, where it has them.
const tavo_task_extra* extra_at(const tavo_samples& s, int32_t i) {
  return (s.flags & TAVO_SAMPLE_EXTRA) != 0 && s.extras != nullptr ? &s.extras[i] : nullptr;
}

}  // namespace

void build_rows(const tavo_samples& now, const tavo_samples& before, const tavo_samples& delta,
                const IntervalInfo& info, std::vector<Row>& rows, const NetTotals* totals) {
  rows.clear();
  int32_t n = delta.num_tasks < now.num_tasks ? delta.num_tasks : now.num_tasks;
  if (n <= 0) return;
  rows.reserve(static_cast<size_t>(n));
  const bool with_totals = totals != nullptr && totals->enabled();
  int32_t j = 0;
  for (int32_t i = 0; i < n; ++i) {
    const tavo_task_sample& cur = now.tasks[i];
    // Both sets are in pid order, so one walk finds every older record.
    while (j < before.num_tasks && before.tasks[j].pid < cur.pid) ++j;
    const tavo_task_sample* old =
        j < before.num_tasks && before.tasks[j].pid == cur.pid ? &before.tasks[j] : nullptr;
    if (delta.tasks[i].pid != cur.pid) continue;  // not the pairing the difference promises
    const tavo_task_extra* grew = extra_at(delta, i);
    const tavo_task_extra* extra_now = extra_at(now, i);
    auto add_extra = [&] {
      Row& r = rows.back();
      if (grew != nullptr && extra_now != nullptr && r.rates_known)
        extra_rates(*grew, *extra_now, info.elapsed_ns, &r.r);
    };
    if (!with_totals) {
      rows.push_back(compute_row(delta.tasks[i], cur, old, info));
      add_extra();
      continue;
    }
    tavo_task_sample g = delta.tasks[i];
    tavo_task_sample c = cur;
    totals->to_newer(static_cast<size_t>(i), &c);
    if (old != nullptr) {
      tavo_task_sample o = *old;
      totals->to_older(static_cast<size_t>(j), &o);
      totals_growth(c.network, o.network, &g.network);
    }
    rows.push_back(compute_row(g, c, old, info));
    rows.back().name = name_bytes(cur.name);  // borrowed from the set, not the copy
    rows.back().exe = rows.back().name;
    add_extra();
  }
}

}  // namespace tavo::cli
