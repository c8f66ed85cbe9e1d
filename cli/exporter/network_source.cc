#include "exporter/network_source.h"

namespace tavo::cli::exporter {

Traffic traffic_of(const tavo_task_sample& r) {
  Traffic t;
  t.rx_bytes = r.network.rx_bytes;
  t.tx_bytes = r.network.tx_bytes;
  t.rx_packets = r.network.rx_packets;
  t.tx_packets = r.network.tx_packets;
  return t;
}

}  // namespace tavo::cli::exporter
