// Where a process's traffic totals come from: the one place to change when a
// better source of per-process totals is available.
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

// Names the source in the exporter's info metric.
std::string_view network_source_name();

}  // namespace tavo::cli::exporter

#endif
