// The exported query of where task_energy comes from.
#include <cstdio>

#include "common/c_boundary.h"
#include "sampling/context.h"
#include "tavosample.h"

extern "C" {

TAVO_EXPORT const char* tavo_energy_source(char* zones, size_t size) {
  if (zones != nullptr && size > 0) zones[0] = '\0';
  return tavo::c_call("none", [&]() -> const char* {
    tavo::host::EnergySourceInfo info;
    tavo::default_context().host.energy_source(&info);
    if (zones != nullptr && size > 0) std::snprintf(zones, size, "%s", info.zones);
    return info.source;
  });
}

}  // extern "C"
