// The options that turn tavostat into a metrics exporter.
#ifndef TAVO_CLI_EXPORTER_EXPORTER_OPTIONS_H
#define TAVO_CLI_EXPORTER_EXPORTER_OPTIONS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/group_key.h"
#include "text_buffer.h"

namespace tavo::cli {

struct ExporterOptions {
  std::string listen;    // --listen HOST:PORT, empty when not serving
  std::string textfile;  // --textfile PATH, empty when not writing
  std::string config;    // --config FILE: process-exporter's name rules
  exporter::GroupBy by = exporter::GroupBy::name;
  uint64_t drop_after_ns = 600ull * 1000000000ull;  // --drop-after SECONDS

  bool active() const { return !listen.empty() || !textfile.empty(); }
};

// Groups with series of their own when -n/--top is not given.
inline constexpr uint64_t kDefaultExporterTop = 50;

// Applies one exporter option; on a bad value writes a one-line reason to
// `error` and returns false.
bool apply_exporter_option(std::string_view name, std::string_view value, ExporterOptions& out,
                           TextBuffer& error);

}  // namespace tavo::cli

#endif
