// Each process's traffic summed over all its sockets, closed ones included,
// beside the two passes: a record's network block holds its busiest socket
// only, so a process with four busy connections would show one connection's
// rate.
#ifndef TAVO_CLI_NET_TOTALS_H
#define TAVO_CLI_NET_TOTALS_H

#include <cstdint>
#include <vector>

#include "tavosample.h"

namespace tavo::cli {

class NetTotals {
 public:
  // Asks the library only when `enabled` (the network group is shown).
  explicit NetTotals(bool enabled) : enabled_(enabled) {}

  // The totals of every record of `newer`, index for index, as of the pass
  // that made it (the pass refreshed the tracker). In the tool, not in the
  // text library: it asks the sampling library.
  void take(const tavo_samples& newer);
  // The newer totals become the older ones.
  void rotate() { newer_.swap(older_); }

  // `record` with its network block replaced by the totals of newer.tasks[i]
  // (or older.tasks[j]); unchanged when none is known.
  void to_newer(size_t i, tavo_task_sample* record) const { put(newer_, i, record); }
  void to_older(size_t j, tavo_task_sample* record) const { put(older_, j, record); }
  bool enabled() const { return enabled_; }

 private:
  struct Entry {
    int32_t pid = 0;
    bool known = false;
    network_usage usage{};
  };
  static void put(const std::vector<Entry>& from, size_t i, tavo_task_sample* record) {
    if (i >= from.size() || !from[i].known || from[i].pid != record->pid) return;
    record->network = from[i].usage;
  }

  bool enabled_;
  std::vector<Entry> newer_;
  std::vector<Entry> older_;
};

}  // namespace tavo::cli

#endif
