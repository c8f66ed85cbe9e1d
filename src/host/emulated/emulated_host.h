// The seam of host.h over any process source: task handles in a table of
// process instances, one processor set, replies in the seam's formats, POSIX
// dispatch, and the readings of each exported call (sample_readings.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  friend class ReadingScope;

  // The readings of the calling thread's scope, or null outside one.
  SampleReadings* current() const;
  SampleReadings* acquire();
  void give_back(SampleReadings* r);

  // The reading of `pid` holding `needs`, from this call's readings or new.
  // With `expect`, a reading of another instance on the pid is kGone.
  kern_return_t reading_for(int32_t pid, const ProcessInstance* expect, uint32_t needs,
                            Reading* out);
  kern_return_t kernel_reading(uint32_t needs, Reading* out);
  // task_info's kTaskCountersInfo.
  kern_return_t counters_info(port_t task, void* info, uint32_t* count);

  ProcessSource* source_;
  TaskTable tasks_;
  std::mutex pool_mu_;
  std::vector<SampleReadings*> pool_;
  std::vector<port_t> list_scratch_;  // guarded by list_mu_
  std::mutex list_mu_;
};

// Opens the readings of one exported call on this thread; they end with it.
// `flags` are the call's TAVO_SAMPLE_* groups. Over a host that is not an
// EmulatedHost (a fake in tests), it does nothing.
class ReadingScope {
 public:
  ReadingScope(Host& host, uint64_t flags);
  ~ReadingScope();
  ReadingScope(const ReadingScope&) = delete;
  ReadingScope& operator=(const ReadingScope&) = delete;

 private:
  EmulatedHost* host_ = nullptr;
  SampleReadings* readings_ = nullptr;
  SampleReadings* outer_ = nullptr;
  const EmulatedHost* outer_host_ = nullptr;
};

// The source groups that a call with these TAVO_SAMPLE_* flags reads.
uint32_t groups_for_flags(uint64_t flags);

}  // namespace tavo::host::emulated
