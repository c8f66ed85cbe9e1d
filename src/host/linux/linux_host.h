// The Linux backend of the host seam: tasks and processor sets over /proc,
// counters from /proc and taskstats, the boot-time clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/linux/proc_parse.h"
#include "host/linux/task_table.h"
#include "host/linux/taskstats_client.h"

namespace tavo::host::linux_backend {

class LinuxHost : public Host {
 public:
  // `proc_root` is the procfs to read ("/proc"), or a fixture tree laid out
  // like one. Process identities (pidfs inodes) and taskstats are used only
  // when the root is a real procfs; a fixture is identified by start times.
  explicit LinuxHost(const char* proc_root = "/proc");
  ~LinuxHost() override;
  LinuxHost(const LinuxHost&) = delete;
  LinuxHost& operator=(const LinuxHost&) = delete;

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

  // True once the wakeup and run-queue counters had to come from the main
  // thread's /proc files because taskstats refused the caller (no
  // CAP_NET_ADMIN): those counters then leave out the other threads.
  bool whole_process_counters() const { return !fallback_used_.load(std::memory_order_relaxed); }
  // Task handles in use.
  size_t live_task_handles() const { return tasks_.live(); }

 private:
  struct KernelSums;

  // Opens /proc/<pid> for `id` and checks that it is still that process and
  // has not exited; *st gets its stat fields. The descriptor or an error.
  kern_return_t open_task(const TaskIdentity& id, int* dirfd, StatFields* st);
  kern_return_t identify(int32_t pid, bool check_leader, TaskIdentity* id, bool* kthread);
  kern_return_t read_stat(int dirfd, StatFields* st);
  // Whole-process counters of the process behind `dirfd` (pid `pid`).
  kern_return_t task_counters(int32_t pid, int dirfd, TaskstatsCounters* c);
  kern_return_t kernel_sums(bool want_counters, bool want_io, KernelSums* sums);
  void fill_power(uint64_t utime, uint64_t stime, uint64_t nvcsw, uint64_t gpu_ns,
                  TaskPowerInfoV2* p) const;

  std::string root_;
  int root_fd_ = -1;
  bool real_procfs_ = false;
  bool dri_present_ = false;
  bool equal_capacity_ = true;
  uint64_t hz_ = 100;
  TaskTable tasks_;
  TaskstatsClient taskstats_;
  std::atomic<bool> fallback_used_{false};
};

}  // namespace tavo::host::linux_backend
