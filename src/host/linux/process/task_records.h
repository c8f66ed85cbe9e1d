// The records the task iterator writes (bpf/task_record.h), read back from
// the bytes of its read() calls, and turned into the process source's terms.
// Pure functions: the bytes may be short or malformed, and nothing is read
// past them.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/linux/process/task_record.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

// One record: its fixed fields, and its name within the bytes it came from.
struct TaskRecord {
  tavo_task_record head{};  // name left empty
  std::string_view name;
};

// Walks the records of one read.
class TaskRecordReader {
 public:
  explicit TaskRecordReader(std::string_view bytes) : rest_(bytes) {}
  // The next record into *out; false at the end, or at a record that does not
  // hold together (then malformed() is true and the walk stops there).
  bool next(TaskRecord* out);
  bool malformed() const { return malformed_; }

 private:
  std::string_view rest_;
  bool malformed_ = false;
};

// What a record says of its process.
struct TaskReading {
  ProcessInstance id;
  ProcessCounters counters;
  bool kthread = false;
  bool exited = false;
  bool zombie = false;
  bool command_named = false;  // the record's name is the command name (a zombie, or exiting)
  bool torn = false;
};

// `hz` is the clock-tick rate of /proc's times (sysconf(_SC_CLK_TCK)):
// start_ticks is /proc's stat starttime, so that an instance compares equal
// whichever source named it. Times are in nanoseconds, not rounded to ticks.
// `equal_capacity` fills performance_ns with user + system.
void read_task_record(const TaskRecord& r, uint64_t hz, bool equal_capacity, TaskReading* out);

// The memory group's fields of a record of the memory program (others leave
// *c as it is); `page_size` in bytes. A counter the kernel holds below zero
// (its per-CPU parts not yet folded in) reads 0.
void read_task_memory(const tavo_task_record& h, uint64_t page_size, ProcessCounters* c);

// The state letter /proc/<pid>/stat gives for these values of a task's
// __state and exit_state.
char task_state_letter(uint32_t state, uint32_t exit_state);

}  // namespace tavo::host::linux_backend
