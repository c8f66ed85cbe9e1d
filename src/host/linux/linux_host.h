// The Linux backend of the host seam: tasks and processor sets over /proc,
// counters from /proc and taskstats, the boot-time clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/linux/proc_cache.h"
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
  struct KernelSums {
    uint64_t utime = 0;
    uint64_t stime = 0;
    uint64_t majflt = 0;
    TaskstatsCounters counters;
    IoFields io;
  };
  using Pin = ProcCache::Pin;

  uint64_t now_ns() const;
  // A new cache entry for `pid` (kept, or detached when over budget), with a
  // fresh stat reading in *st. With `expect`, a different process is kGone.
  // With `keep_pidfd`, the entry keeps the pidfd that identified it.
  kern_return_t open_entry(int32_t pid, bool check_leader, const TaskIdentity* expect, Pin* pin,
                           StatFields* st, bool keep_pidfd = false);
  // Reads stat again through the entry: fresh data, and proof that the
  // entry's process has not been reaped. The reading may then serve the
  // queries in `uses` of the same sample.
  kern_return_t refresh(CachedTask* t, uint8_t uses, StatFields* st);
  // The reading for `use` if one of this sample is unused for it, else a new one.
  kern_return_t stat_for(CachedTask* t, uint8_t use, StatFields* st);
  // The entry of the process `id` names; kGone when that process has gone.
  kern_return_t entry_for(const TaskIdentity& id, Pin* pin);
  // /proc/<pid> of the entry's process, checked to be that process.
  // The check is a stat read, stored in *st when given.
  kern_return_t reopen_dir(CachedTask* t, int* dirfd, StatFields* st = nullptr);
  // Whole-process counters of the entry's process. When a stat read had to
  // follow them (the proof that they are its), that reading goes to *st
  // (if given) and *have_st is set.
  kern_return_t counters_for(CachedTask* t, uint8_t use, TaskstatsCounters* c, StatFields* st,
                             bool* have_st);
  // The counters that the power query through `task` left for its wait
  // query, if the process has not been reaped since; *served tells.
  kern_return_t wait_counters(CachedTask* t, port_t task, TaskstatsCounters* c, bool* served);
  kern_return_t fallback_counters(int dirfd, TaskstatsCounters* c);
  kern_return_t read_stat(int dirfd, StatFields* st);
  // Sums over kernel threads: from the kernel threads the last listing saw
  // when it is recent, else by reading every kernel thread.
  kern_return_t kernel_for(uint8_t use, bool want_io, KernelSums* sums);
  void kernel_from_listing(uint64_t pass, bool want_stat, bool want_counters, bool want_io,
                           KernelSums* sums);
  kern_return_t kernel_scan(bool want_counters, bool want_io, KernelSums* sums);
  void add_counters(const int32_t* pids, size_t n, KernelSums* sums);
  void fill_power(uint64_t utime, uint64_t stime, uint64_t nvcsw, uint64_t gpu_ns,
                  TaskPowerInfoV2* p) const;

  std::string root_;
  int root_fd_ = -1;
  bool real_procfs_ = false;
  std::atomic<bool> dri_present_{false};
  bool equal_capacity_ = true;
  uint64_t hz_ = 100;
  TaskTable tasks_;
  TaskstatsClient taskstats_;
  ProcCache cache_;
  std::atomic<bool> fallback_used_{false};
  std::atomic<uint64_t> pass_{1};

  // Scratch of the listing, reused from pass to pass.
  std::mutex list_mu_;
  std::vector<int32_t> list_pids_;
  std::vector<uint64_t> list_inos_;
  std::vector<Pin> list_pins_;
  std::vector<int32_t> batch_pids_;
  std::vector<TaskstatsCounters> batch_counters_;
  std::vector<int> batch_err_;
  std::vector<port_t> list_handles_;

  // The kernel task's sums of the current sample, and the last listing.
  std::mutex kernel_mu_;
  KernelSums kernel_;
  uint64_t kernel_ns_ = 0;
  uint8_t kernel_uses_ = 0;
  uint64_t listed_pass_ = 0;  // 0 when its kernel threads are not all cached
  uint64_t listed_clears_ = 0;
  uint64_t listed_ns_ = 0;
};

}  // namespace tavo::host::linux_backend
