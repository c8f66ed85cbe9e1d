#include "exporter/energy_source.h"

namespace tavo::cli::exporter {

uint64_t energy_nanojoules(const tavo_task_sample& r) { return r.task_energy; }

}  // namespace tavo::cli::exporter
