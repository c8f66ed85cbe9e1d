#include "energy_source.h"

namespace tavo::cli::exporter {

uint64_t energy_nanojoules(const tavo_task_sample& r) { return r.task_energy; }

std::string_view energy_source_name(bool energy_seen) {
  return energy_seen ? "task_energy" : "none";
}

}  // namespace tavo::cli::exporter
