// The reader of the exit hook (task_exits.bpf.c): every process's final sums,
// caught as its last thread exited, from a ring buffer of a chosen size.
//
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/linux/process/task_records.h"

struct task_exits;
struct bpf_link;
struct ring_buffer;

namespace tavo::host::linux_backend {

class TaskExitWatcher {
 public:
  // The ring buffer's size when none is asked for: room for about 5,000 exits
  // between two drains.
  static constexpr size_t kDefaultBufferBytes = 2u << 20;

  // Loads and attaches the hook with a ring buffer of `buffer_bytes` (rounded
  // up to a power of two pages; 0: the default). Null, with *why saying what
  // stood in the way, when the kernel refuses it.
  static std::unique_ptr<TaskExitWatcher> open(size_t buffer_bytes, const char** why);
  ~TaskExitWatcher();
  TaskExitWatcher(const TaskExitWatcher&) = delete;
  TaskExitWatcher& operator=(const TaskExitWatcher&) = delete;

  // Calls `take` with each exit in the buffer, oldest first: its record and
  // when it ended (CLOCK_BOOTTIME ns). False when the buffer could not be read.
  using Take = std::function<void(const TaskRecord& record, uint64_t exit_ns)>;
  bool drain(const Take& take);
  // Exits that found the buffer full (or came unreadable) since the hook was
  // attached.
  uint64_t lost() const;

 private:
  TaskExitWatcher() = default;
  static int on_record(void* self, void* data, size_t size);

  task_exits* skel_ = nullptr;
  bpf_link* link_ = nullptr;
  bpf_link* switch_link_ = nullptr;  // the exiting thread's last switch
  ring_buffer* ring_ = nullptr;
  const Take* take_ = nullptr;  // during drain()
  uint64_t unreadable_ = 0;  // records that did not hold together: lost too
};

}  // namespace tavo::host::linux_backend
