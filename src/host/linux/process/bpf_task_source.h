// The process source over a BPF task iterator: one read() of the iterator
// walks the kernel's task list and gives every process's counters, summed
// over its threads in the kernel, so a pass holds no descriptor per process
// and reads no /proc file (the GPU group aside, which only DRM fdinfo has).
//
// Single processes read through the same program, with the iterator limited
// to one task. Pids are those of the initial PID namespace, start times those
// of the initial time namespace: open() refuses a caller in any other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/linux/process/cputime_floors.h"
#include "host/linux/descriptor_reserve.h"
#include "host/linux/process/name_cache.h"
#include "host/linux/process/task_exits.h"
#include "host/linux/process/task_records.h"
#include "host/process_source.h"

struct task_counters;
struct bpf_link;

namespace tavo::host::linux_backend {

class BpfTaskSource : public ProcessSource {
 public:
  // Loads the program and checks it with a first walk; null, with *why
  // saying what stood in the way, when the kernel or the caller's namespaces
  // do not allow it.
  static std::unique_ptr<BpfTaskSource> open(const char** why);
  ~BpfTaskSource() override;
  BpfTaskSource(const BpfTaskSource&) = delete;
  BpfTaskSource& operator=(const BpfTaskSource&) = delete;

  kern_return_t list(uint32_t groups, bool with_kernel, ProcessListing* out) override;
  kern_return_t read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                     ProcessInstance* found, ProcessCounters* out) override;
  int executable_path(const ProcessInstance& p, char* buf, uint32_t size) override;
  int command_name(const ProcessInstance& p, char* buf, uint32_t size) override;
  kern_return_t kernel_totals(uint32_t groups, ProcessCounters* out) override;
  uint64_t clock_ns() override;
  uint32_t effective_uid() override;
  NetStats* netstats() override;
  // Through the exit hook (task_exits.h), loaded on the first call.
  kern_return_t exits_watch(size_t buffer_bytes) override;
  kern_return_t exits_take(std::vector<ExitedTask>* out, uint64_t* lost) override;

 private:
  BpfTaskSource() = default;
  // The whole walk's records into buf_, by the memory program when `memory`;
  // under mu_.
  kern_return_t walk_all(bool memory);
  // One task's record into *out, its name within `buf` (kOneRead bytes); kGone when the
  // task is no process's leader or has gone.
  kern_return_t read_one(int32_t pid, char* buf, TaskRecord* out, bool memory);
  void fill_gpu(const ProcessInstance& id, ProcessCounters* c);
  // smaps_rollup by pid; *kr kGone when the pid has passed to another instance.
  void fill_pss(const ProcessInstance& id, ProcessCounters* c, kern_return_t* kr);
  // read_task_record, with user and system time never below what this source
  // reported of the instance before.
  void read_record(const TaskRecord& r, uint64_t pass, TaskReading* t);
  // A zombie's or an exiting process's record names its command, the
  // others' their executable.
  void put_name(const TaskReading& t, const TaskRecord& r, uint64_t pass);
  // Lists, as processes that cannot be read, those the walk did not show
  // that /proc listed before it (when `compared`) or at the last comparison,
  // and that still exist.
  void add_unwalked(bool compared, ProcessListing* out);
  // `open()`'s descriptor, or -errno; a shortage of descriptors gives up the
  // reserve and tries once more.
  template <typename Open>
  int with_room(Open open);
  void refill_reserve();

  task_counters* skel_ = nullptr;
  bpf_link* link_ = nullptr;         // every task
  bpf_link* memory_link_ = nullptr;  // every task, with the memory group
  uint64_t page_size_ = 4096;
  int proc_fd_ = -1;
  uint64_t hz_ = 100;
  bool equal_capacity_ = true;
  std::atomic<bool> dri_present_{false};
  NameCache names_;
  CputimeFloors cputime_;
  std::mutex reserve_mu_;
  // Held so that a caller at its limit still gets the iterator and one
  // process's read: retaken after each.
  DescriptorReserve reserve_;
  std::atomic<uint64_t> pass_{1};

  std::mutex exits_mu_;
  bool exits_tried_ = false;
  kern_return_t exits_result_ = kNotSupported;
  std::unique_ptr<TaskExitWatcher> exits_;
  uint64_t exits_lost_reported_ = 0;

  std::mutex mu_;
  std::vector<char> buf_;  // grows to the largest walk, then is reused
  size_t used_ = 0;
  // /proc's processes before the walk and the walk's, to find those the
  // iterator does not show (a kernel may hide protected processes from it);
  // reused from pass to pass.
  std::vector<int32_t> proc_pids_;
  std::vector<int32_t> walked_;
  std::vector<int32_t> hidden_;  // what the last comparison found, still there
  static constexpr uint64_t kCompareEveryNs = 10'000'000'000u;
  uint64_t next_comparison_ns_ = 0;
};

}  // namespace tavo::host::linux_backend
