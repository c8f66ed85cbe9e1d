// Where a process's energy comes from: the one place to change when the
// library gains an energy source.
#ifndef TAVO_CLI_EXPORTER_ENERGY_SOURCE_H
#define TAVO_CLI_EXPORTER_ENERGY_SOURCE_H

#include <cstdint>
#include <string_view>

#include "tavosample.h"

namespace tavo::cli::exporter {

// Nanojoules since the library first saw the process; 0 without a source.
uint64_t energy_nanojoules(const tavo_task_sample& record);

// Names the source in the exporter's info metric: "none" until a pass has
// reported energy.
std::string_view energy_source_name(bool energy_seen);

}  // namespace tavo::cli::exporter

#endif
