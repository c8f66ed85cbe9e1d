// The cumulative counters of one process that the exporter publishes, in the
// record's own units (ns, bytes, counts, nJ), taken from one record.
#ifndef TAVO_CLI_EXPORTER_PROCESS_COUNTERS_H
#define TAVO_CLI_EXPORTER_PROCESS_COUNTERS_H

#include <array>
#include <cstddef>
#include <cstdint>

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

Counters counters_of(const tavo_task_sample& record);

// What `now` adds to `before`, field by field; a field that went down adds 0
// (the kernel's pid 0 sums its live threads, so it drops when one exits).
// User and system together grow by what their sum grew: a split that moved
// time from one to the other adds it once.
Counters growth(const Counters& now, const Counters& before);

}  // namespace tavo::cli::exporter

#endif
