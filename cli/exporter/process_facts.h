// What a name rule looks at in one process: the same attributes that
// process-exporter's rules see, read for one process instance.
#ifndef TAVO_CLI_EXPORTER_PROCESS_FACTS_H
#define TAVO_CLI_EXPORTER_PROCESS_FACTS_H

#include <cstdint>
#include <string_view>

namespace tavo::cli::exporter {

struct ProcessFacts {
  std::string_view comm;      // /proc/<pid>/stat field 2
  std::string_view argv;      // /proc/<pid>/cmdline, arguments NUL-separated, no trailing NUL
  std::string_view username;  // of the effective uid, or the uid in digits
  int32_t pid = 0;
  // Start time as seconds and nanoseconds since the epoch (boot time plus the
  // start ticks), what {{.StartTime}} prints.
  int64_t start_s = 0;
  uint32_t start_ns = 0;
};

// argv[0], or empty when the command line is empty.
inline std::string_view first_argument(std::string_view argv) {
  return argv.substr(0, argv.find('\0'));
}

}  // namespace tavo::cli::exporter

#endif
