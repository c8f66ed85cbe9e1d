// Where a process's energy comes from: the one place that knows.
#ifndef TAVO_CLI_EXPORTER_ENERGY_SOURCE_H
#define TAVO_CLI_EXPORTER_ENERGY_SOURCE_H

#include <cstdint>
#include <string_view>

#include "tavosample.h"

namespace tavo::cli::exporter {

// Nanojoules since the library first saw the process; 0 without a source.
uint64_t energy_nanojoules(const tavo_task_sample& record);

// The library's energy source, as tavo_energy_source names it ("rapl",
// "hwmon", "model" or "none"), for the exporter's info metric.
std::string_view energy_source_name();

}  // namespace tavo::cli::exporter

#endif
