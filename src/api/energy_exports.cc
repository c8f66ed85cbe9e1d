// The exported query of where task_energy comes from.
#include <cstdio>

#include "sampling/context.h"
#include "tavosample.h"

extern "C" {

TAVO_EXPORT const char* tavo_energy_source(char* zones, size_t size) {
  tavo::host::EnergySourceInfo info;
  tavo::default_context().host.energy_source(&info);
  if (zones != nullptr && size > 0) std::snprintf(zones, size, "%s", info.zones);
  return info.source;
}

}  // extern "C"
