// A pass as the history writer takes it and as its reader gives it back.
#ifndef TAVO_CLI_HISTORY_RECORDED_PASS_H
#define TAVO_CLI_HISTORY_RECORDED_PASS_H

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tavosample.h"

namespace tavo::cli::history {

// What the records do not hold about a process instance, stored once per
// instance and chunk.
struct InstanceInfo {
  uint32_t uid = 0;
  bool uid_known = false;
  std::string_view user;     // the owner's name when it was recorded; empty when unknown
  std::string_view command;  // the command line, arguments joined by spaces
  std::string_view comm;     // the command name (what ps shows); empty when unknown
};

// The library's sources behind a recording's counters, as it named them
// (tavo_energy_source, tavo_process_source, tavo_network_source).
struct Sources {
  std::string_view energy;        // "none": no power or energy figures
  std::string_view energy_zones;  // what it reads, or why there is none
  std::string_view process;
  std::string_view network;
  bool operator==(const Sources&) const = default;
};

// Asked once for each process instance new to the writer.
class Describer {
 public:
  virtual ~Describer() = default;
  // The views must stay valid until the next call.
  virtual InstanceInfo describe(const tavo_task_sample& record) = 0;
};

struct PassInput {
  uint64_t begin_ns = 0, end_ns = 0;        // CLOCK_BOOTTIME around the pass
  uint64_t unix_ns = 0;                     // CLOCK_REALTIME at its end
  bool reads_at_start = false;              // the counters stand for begin_ns
  uint64_t groups = 0;                      // the TAVO_SAMPLE_* groups sampled
  std::span<const tavo_task_sample> tasks;  // ascending pids; pid -1 slots are left out
  // Final counters of processes that ended since the previous pass.
  std::span<const tavo_task_sample> exited;
  // Quantities beside the records, one row of the writer's extension columns
  // per record of tasks (then of exited); empty when there are none.
  std::span<const uint64_t> extension;
  std::span<const uint64_t> exited_extension;
  // Where the counters come from; null when not known.
  const Sources* sources = nullptr;
};

struct RecordedPass {
  uint64_t begin_ns = 0, end_ns = 0, unix_ns = 0;
  bool reads_at_start = false;
  uint64_t groups = 0;       // the TAVO_SAMPLE_* groups sampled
  uint16_t level = 0;        // 0: as recorded; else thinned that many times
  uint32_t interval_ms = 0;  // the step of its chunk's passes (0: not known)
  std::vector<tavo_task_sample> tasks;
  std::vector<InstanceInfo> info;  // per task; views into the reader's chunk
  std::vector<tavo_task_sample> exited;
  std::vector<InstanceInfo> exited_info;
  // The extension columns the reader was asked for, and their values row by
  // row (0 where a chunk did not have the column).
  std::vector<uint16_t> extension_ids;
  std::vector<uint64_t> extension;
  std::vector<uint64_t> exited_extension;
  // Bit k: the chunk has the column extension_ids[k] (its values are 0
  // where it does not).
  uint64_t extension_present = 0;
  // Where the counters came from (views into the reader's chunk), when the
  // recording says.
  bool sources_known = false;
  Sources sources;
};

}  // namespace tavo::cli::history

#endif
