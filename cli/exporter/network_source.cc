#include "network_source.h"

namespace tavo::cli::exporter {

// The record's network block holds, per counter, the largest of the process's
// TCP sockets, not the sum over all of them: a lower bound of the true total.
Traffic traffic_of(const tavo_task_sample& r) {
  Traffic t;
  t.rx_bytes = r.network.rx_bytes;
  t.tx_bytes = r.network.tx_bytes;
  t.rx_packets = r.network.rx_packets;
  t.tx_packets = r.network.tx_packets;
  return t;
}

std::string_view network_source_name() { return "tcp_largest_socket"; }

}  // namespace tavo::cli::exporter
