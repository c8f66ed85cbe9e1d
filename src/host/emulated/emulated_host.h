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

  kern_return_t task_for_pid(int32_t pid, port_t* task) override;
  kern_return_t pid_for_task(port_t task, int32_t* pid) override;
  kern_return_t task_info(port_t task, int flavor, void* info, uint32_t* count) override;
  void port_deallocate(port_t port) override;
  const char* error_string(kern_return_t code) override;

  int proc_pidpath(int32_t pid, char* buf, uint32_t size) override;
  int proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) override;
  uint32_t geteuid() override;

  port_t host_self() override;
  kern_return_t host_processor_sets(port_t host, const port_t** names, uint32_t* count) override;
  kern_return_t host_processor_set_priv(port_t host, port_t name, port_t* priv) override;
  kern_return_t processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) override;
  void vm_deallocate(void* addr, size_t bytes) override;

  uint64_t absolute_time() override;

  std::unique_ptr<Queue> queue_create(const char* label) override;
  std::unique_ptr<Semaphore> semaphore_create(long value) override;
  NetStats* netstats() override;
  void write_diagnostic(const char* text, size_t len) override;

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
