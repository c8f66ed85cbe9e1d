// Where a process's traffic comes from. The counters are read from the
// record's network block; before a pass reaches the group table, the
// executable puts each process's totals over all its sockets there
// (network_totals.h), where the library has them.
#ifndef TAVO_CLI_EXPORTER_NETWORK_SOURCE_H
#define TAVO_CLI_EXPORTER_NETWORK_SOURCE_H

#include <cstdint>
#include <string_view>

#include "tavosample.h"

namespace tavo::cli::exporter {

struct Traffic {
  uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
};

Traffic traffic_of(const tavo_task_sample& record);

// The names of the two sources in the exporter's info metric: the record's
// own block (per counter, the busiest socket's), and the totals over all of a
// process's sockets.
inline constexpr std::string_view kBusiestSocket = "busiest_socket";
inline constexpr std::string_view kAllSockets = "all_sockets";

}  // namespace tavo::cli::exporter

#endif
