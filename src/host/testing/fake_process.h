// One process of the fake host: what the host answers about it, and the
// results a test forces for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.h"

namespace tavo::host::fake {

struct FakeProcess {
  int32_t pid = 0;
  // None: no executable, as a kernel thread or a zombie; proc_pidpath fails.
  std::optional<std::string> path;
  // None: no command name (a kernel thread); proc_name fails.
  std::optional<std::string> command;
  // Served as ri_proc_start_abstime of the resource-usage reply, whatever
  // `rusage` holds there.
  uint64_t start_time = 0;

  TaskPowerInfoV2 power = {};          // the kTaskPowerInfoV2 reply
  TaskWaitStateInfo wait_state = {};   // the kTaskWaitStateInfo reply
  RusageInfoV3 rusage = {};            // the kRusageInfoV3 reply
  TaskCountersInfo counters = {};      // the kTaskCountersInfo reply; a `denied`
                                       // mark fails it, the Readable flavor
                                       // answers with the mark

  // Forced results. A call with a forced failure writes nothing and obtains
  // nothing.
  kern_return_t task_for_pid_result = kSuccess;
  kern_return_t pid_for_task_result = kSuccess;
  kern_return_t power_result = kSuccess;       // task_info kTaskPowerInfoV2
  kern_return_t wait_state_result = kSuccess;  // task_info kTaskWaitStateInfo
  kern_return_t counters_result = kSuccess;    // task_info kTaskCountersInfo
  std::optional<int> pidpath_result;           // proc_pidpath returns this
  std::optional<int> rusage_result;            // proc_pid_rusage returns this
  // Storage counters kept from the caller, as another user's: kRusageInfoV3
  // fails, kRusageInfoV3Readable answers without them.
  bool io_denied = false;
};

}  // namespace tavo::host::fake
