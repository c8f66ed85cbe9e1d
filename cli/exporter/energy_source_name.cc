#include "exporter/energy_source.h"

// Apart from energy_source.cc: this one calls into the library, which the
// pure code and its tests do not link.
namespace tavo::cli::exporter {

std::string_view energy_source_name() {
  const char* source = tavo_energy_source(nullptr, 0);
  return source != nullptr ? source : "none";
}

}  // namespace tavo::cli::exporter
