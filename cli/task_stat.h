// The per-thread files of /proc/PID/task/TID that a thread row is made of,
// parsed from their text: pure, so that tests feed them hostile names and
// cut-off files.
#ifndef TAVO_CLI_TASK_STAT_H
#define TAVO_CLI_TASK_STAT_H

#include <cstdint>
#include <string_view>

namespace tavo::cli {

struct TaskStat {
  char name[128] = "";  // the thread's comm, NUL-terminated
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t major_faults = 0;
  uint64_t start_ticks = 0;  // since boot
};

// "TID (comm) S ...": the name is everything between the first '(' and the
// last ')', as comm may hold both. False for text that is cut short or not
// numbers where numbers belong.
bool parse_task_stat(std::string_view text, TaskStat* out);

// The second field of schedstat: ns spent runnable, waiting for a CPU.
bool parse_schedstat_wait(std::string_view text, uint64_t* wait_ns);

// The value of a "key: value" or "key value" line (status, io); false when
// the key is absent.
bool find_counter(std::string_view text, std::string_view key, uint64_t* value);

}  // namespace tavo::cli

#endif
