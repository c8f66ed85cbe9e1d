// The cumulative counters of one process that the exporter publishes, in the
// record's own units (ns, bytes, counts, nJ), taken from one record.
#ifndef TAVO_CLI_EXPORTER_PROCESS_COUNTERS_H
#define TAVO_CLI_EXPORTER_PROCESS_COUNTERS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include <string_view>

#include "common/process_counter_table.h"
#include "tavosample.h"

namespace tavo::cli::exporter {

enum class Counter : size_t {
  user_ns,
  system_ns,
  voluntary_switches,
  run_queue_wait_ns,
  disk_read_bytes,
  disk_written_bytes,
  major_faults,
  rx_bytes,
  tx_bytes,
  rx_packets,
  tx_packets,
  gpu_ns,
  energy_nj,
  // The extension's counters, one per row of the counter table.
#define TAVO_EXPORTER_EXTRA_COUNTER(id, group, sgroup, source, reply, rmember, place, member, \
                                    kind, ...)                                              \
  TAVO_COUNTER_IF_PLACE(extra, place, TAVO_COUNTER_IF_KIND(counter, kind, id, ))
  TAVO_PROCESS_COUNTERS(TAVO_EXPORTER_EXTRA_COUNTER)
#undef TAVO_EXPORTER_EXTRA_COUNTER
  count_,
};

inline constexpr size_t kCounterCount = static_cast<size_t>(Counter::count_);

struct Counters {
  std::array<uint64_t, kCounterCount> v{};

  uint64_t& operator[](Counter c) { return v[static_cast<size_t>(c)]; }
  uint64_t operator[](Counter c) const { return v[static_cast<size_t>(c)]; }
  uint64_t cpu_ns() const { return (*this)[Counter::user_ns] + (*this)[Counter::system_ns]; }

  void add(const Counters& o) {
    for (size_t i = 0; i < kCounterCount; ++i) v[i] += o.v[i];
  }
  bool any() const {
    for (uint64_t x : v) {
      if (x != 0) return true;
    }
    return false;
  }
};

// The extension's gauges, one per row of the counter table, and resident
// memory whole: summed over a group's live processes, they may go down.
enum class Gauge : size_t {
#define TAVO_EXPORTER_EXTRA_GAUGE(id, group, sgroup, source, reply, rmember, place, member, kind, \
                                  ...)                                                         \
  TAVO_COUNTER_IF_PLACE(extra, place, TAVO_COUNTER_IF_KIND(gauge, kind, id, ))
  TAVO_PROCESS_COUNTERS(TAVO_EXPORTER_EXTRA_GAUGE)
#undef TAVO_EXPORTER_EXTRA_GAUGE
  resident,
  count_,
};

inline constexpr size_t kGaugeCount = static_cast<size_t>(Gauge::count_);

struct Gauges {
  std::array<uint64_t, kGaugeCount> v{};

  uint64_t& operator[](Gauge g) { return v[static_cast<size_t>(g)]; }
  uint64_t operator[](Gauge g) const { return v[static_cast<size_t>(g)]; }
  void add(const Gauges& o) {
    for (size_t i = 0; i < kGaugeCount; ++i) v[i] += o.v[i];
  }
};

// The extension's families, from the counter table's rows that name one:
// published when the set samples their group.
struct ExtraFamily {
  std::string_view name;  // without the _total of counter samples
  uint64_t group;         // TAVO_SAMPLE_MEMORY or TAVO_SAMPLE_PSS
  bool counter;           // a Counter, else a Gauge
  size_t index;           // into Counters or Gauges
};

namespace extra_rows {
#define TAVO_EXPORTER_EXTRA_FAMILY(id, group, sgroup, source, reply, rmember, place, member, kind, \
                                   unit, title, key, family)                                     \
  TAVO_COUNTER_IF_PLACE(                                                                         \
      extra, place,                                                                              \
      TAVO_COUNTER_IF_KIND(counter, kind,                                                        \
                           ExtraFamily{family, group, true, static_cast<size_t>(Counter::id)}, ) \
          TAVO_COUNTER_IF_KIND(gauge, kind,                                                      \
                               ExtraFamily{family, group, false, static_cast<size_t>(Gauge::id)}, ))
inline constexpr ExtraFamily kRows[] = {
    TAVO_PROCESS_COUNTERS(TAVO_EXPORTER_EXTRA_FAMILY)
    ExtraFamily{TAVO_RESIDENT_FAMILY, TAVO_SAMPLE_MEMORY, false,
                static_cast<size_t>(Gauge::resident)},
};
#undef TAVO_EXPORTER_EXTRA_FAMILY

constexpr size_t named() {
  size_t n = 0;
  for (const ExtraFamily& f : kRows) n += !f.name.empty();
  return n;
}

constexpr std::array<ExtraFamily, named()> families() {
  std::array<ExtraFamily, named()> out{};
  size_t n = 0;
  for (const ExtraFamily& f : kRows)
    if (!f.name.empty()) out[n++] = f;
  return out;
}
}  // namespace extra_rows

inline constexpr auto kExtraFamilies = extra_rows::families();

// A record's counters, with the extension's when `extra` is given.
Counters counters_of(const tavo_task_sample& record, const tavo_task_extra* extra = nullptr);

// An extension record's gauges.
Gauges gauges_of(const tavo_task_extra& extra);

// What `now` adds to `before`, field by field; a field that went down adds 0
// (the kernel's pid 0 sums its live threads, so it drops when one exits).
// User and system together grow by what their sum grew: a split that moved
// time from one to the other adds it once.
Counters growth(const Counters& now, const Counters& before);

}  // namespace tavo::cli::exporter

#endif
