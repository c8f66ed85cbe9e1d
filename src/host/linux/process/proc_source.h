// The Linux process source: /proc, taskstats and the process-events
// connector, with descriptors kept from pass to pass within a budget.
//
// Every counter of one process comes from one process instance: files are
// read through descriptors bound to it (a read fails with ESRCH once it has
// been reaped), and what is read by pid (a taskstats reply, the executable's
// link) is followed by such a read, which proves the pid was still its.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/linux/process/exec_events.h"
#include "host/linux/process/name_cache.h"
#include "host/linux/process/proc_cache.h"
#include "host/linux/proc_io.h"
#include "host/linux/descriptor_reserve.h"
#include "host/linux/proc_parse.h"
#include "host/linux/process/taskstats_client.h"
#include "host/linux/process/taskstats_exits.h"
#include "host/process_source.h"

namespace tavo::host::linux_backend {

class LinuxProcSource : public ProcessSource {
 public:
  // `proc_root` is the procfs to read ("/proc"), or a fixture tree laid out
  // like one. Process inodes, taskstats and exec notices are used only when
  // the root is a real procfs; a fixture is identified by start times.
  explicit LinuxProcSource(const char* proc_root);
  ~LinuxProcSource() override;
  LinuxProcSource(const LinuxProcSource&) = delete;
  LinuxProcSource& operator=(const LinuxProcSource&) = delete;

  kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) override;
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                     ProcessInstance* found, ProcessCounters* out) override;
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override;
  int command_name(const ProcessInstance& p, char* buf, uint32_t size) override;
  kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) override;
  uint64_t clock_ns() override;
  uint32_t effective_uid() override;
  NetStats* netstats() override;
  // Through taskstats exit notices (taskstats_exits.h), started on the first call.
  kern_return_t exits_watch(size_t buffer_bytes) override;
  kern_return_t exits_take(std::vector<ExitedTask>* out, uint64_t* lost) override;

  // False once the wakeup and run-queue counters had to come from the main
  // thread's /proc files because taskstats refused the caller.
  bool whole_process_counters() const { return !fallback_used_.load(std::memory_order_relaxed); }
  size_t cached_descriptors() const { return cache_.descriptors(); }
  // Processes taskstats has been asked about.
  uint64_t taskstats_asked() const { return taskstats_.asked(); }

 private:
  struct Member;
  enum class Walk { kProcesses, kKernelOnly };

  kern_return_t walk(uint32_t groups, bool with_kernel, Walk mode, ProcessListing* out);
  kern_return_t list_pids();
  // The steps of reading one member, in their order.
  kern_return_t open_member(Member* m, const ProcessInstance* expect, bool single);
  kern_return_t open_fresh(Member* m, bool single);
  void ask_switches(Member* members, size_t n);
  kern_return_t read_member(Member* m, uint32_t groups, uint64_t pass, ProcessCounters* out);
  kern_return_t read_stat(Member* m, StatFields* st);
  kern_return_t read_io(Member* m, IoFields* io);
  // A descriptor of `file` (named `leaf` under the pid) for `m`: its entry's
  // kept one, else opened and given to the entry, else held in `m` for this
  // read. -errno when it cannot be opened.
  int kept_descriptor(Member* m, KeptFile file, const char* leaf);
  kern_return_t read_memory(Member* m, const StatFields& st, ProcessCounters* out);
  kern_return_t read_name(Member* m, const StatFields& st, uint64_t pass);
  kern_return_t fallback_switches(int32_t pid, TaskstatsCounters* c);
  void keep_member(Member* m, uint64_t pass);
  // What a walk does with a member once read.
  void take_result(const Member& m, const ProcessCounters& c, bool with_kernel, bool processes,
                   ProcessCounters* kernel, ProcessListing* out);
  // A walk's member read with no other descriptor held.
  void read_alone(int32_t pid, uint64_t listed_by, uint32_t groups, bool with_kernel,
                  uint64_t pass, bool processes, ProcessCounters* kernel, ProcessListing* out);
  // A single member's read again after its cached entry proved stale.
  kern_return_t reread_fresh(Member* m, uint32_t groups, uint64_t pass, ProcessCounters* out);
  // openat under the root; on a shortage of descriptors the cache's, then
  // the reserve's, are given back first. The descriptor or -errno.
  int open_at(const char* name, int flags);
  // Frees descriptors for the library's own reads: false when none is left
  // to free.
  bool make_room();
  // open_pidfd() with make_room() on a shortage.
  int pidfd_of(int32_t pid, uint64_t* inode);
  // Takes the reserve again once a read has given its descriptors back.
  void refill_reserve();
  // A whole small file under the root, by an open, read and close.
  ssize_t read_small(const char* name, char* buf, size_t size);
  void fill_times(const StatFields& st, ProcessCounters* out) const;

  std::string root_;
  int root_fd_ = -1;
  bool real_procfs_ = false;
  // The kernel (6.2 on) gives a fd directory's count of descriptors as its
  // size, to anyone who may look the directory up.
  bool fd_size_counts_ = false;
  std::atomic<bool> dri_present_{false};
  bool equal_capacity_ = true;
  uint64_t hz_ = 100;
  TaskstatsClient taskstats_;
  ProcCache cache_;
  std::mutex reserve_mu_;
  DescriptorReserve reserve_;
  ExecEvents exec_;
  NameCache names_;
  std::atomic<bool> fallback_used_{false};
  std::mutex exits_mu_;
  bool exits_tried_ = false;
  kern_return_t exits_result_ = kNotSupported;
  std::unique_ptr<TaskstatsExits> exits_;
  std::atomic<uint64_t> pass_{1};

  // A listing at a time; its scratch is reused from pass to pass.
  std::mutex list_mu_;
  std::vector<int32_t> pids_;
  ProcessListing kernel_scratch_;
};

}  // namespace tavo::host::linux_backend
