// The seam of host.h over any process source: task handles in a table of
// process instances, one processor set, replies in the seam's formats, POSIX
// dispatch, and the readings of each exported call (sample_readings.h),
// opened and ended by call_begin and call_end (open_calls.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/emulated/open_calls.h"
#include "host/emulated/sample_readings.h"
#include "host/emulated/task_table.h"
#include "host/host.h"
#include "host/process_source.h"

namespace tavo::host::emulated {

class EmulatedHost : public Host {
 public:
  // `source` is not owned and must outlive the host.
  explicit EmulatedHost(ProcessSource* source);
  ~EmulatedHost() override;
  EmulatedHost(const EmulatedHost&) = delete;
  EmulatedHost& operator=(const EmulatedHost&) = delete;

  // Fixed handles of the one processor set.
  static constexpr port_t kHostPort = 1;
  static constexpr port_t kProcessorSetName = 2;
  static constexpr port_t kProcessorSetPriv = 3;

  TAVO_HOST_OPS(TAVO_HOST_OP_OVERRIDE)

  // Task handles in use.
  size_t live_task_handles() const { return tasks_.live(); }

 private:
  // The readings of the calling thread's call, or null outside one.
  SampleReadings* current() const { return calls_.current(); }

  // The reading of `pid` holding `needs`, from this call's readings or new.
  // With `expect`, a reading of another instance on the pid is kGone.
  kern_return_t reading_for(int32_t pid, const ProcessInstance* expect, uint32_t needs,
                            Reading* out);
  kern_return_t kernel_reading(uint32_t needs, Reading* out);
  // task_info's kTaskCountersInfo, or with `readable` its Readable flavor.
  kern_return_t counters_info(port_t task, bool readable, void* info, uint32_t* count);

  ProcessSource* source_;
  TaskTable tasks_;
  OpenCalls calls_;
  std::vector<port_t> list_scratch_;  // guarded by list_mu_
  std::mutex list_mu_;
};

// The source groups that a call with these TAVO_SAMPLE_* flags reads.
uint32_t groups_for_flags(uint64_t flags);

}  // namespace tavo::host::emulated
