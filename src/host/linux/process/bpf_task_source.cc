#include "host/linux/process/bpf_task_source.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/linux/energy/cpu_capacity.h"
#include "host/linux/process/drm_usage.h"
#include "host/linux/process/memory_reads.h"
#include "host/linux/network/netstats_linux.h"
#include "host/linux/proc_io.h"
#include "host/linux/proc_parse.h"
#include "task_counters.skel.h"

namespace tavo::host::linux_backend {
namespace {

// The kernel's fixed inode numbers of its initial namespaces (proc_ns.h).
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
constexpr ino_t kInitialTimeNamespace = 0xEFFFFFFAu;
// Room asked of each read(): more than the kernel's iterator buffer gives.
constexpr size_t kReadRoom = 64u << 10;
// A single task's read: one record, and room to notice a second.
constexpr size_t kOneRead = 2 * sizeof(tavo_task_record);
constexpr int kTornRereads = 2;

// False when `ns` names a namespace other than the initial one; a kernel
// without that kind of namespace has only the initial one.
bool initial_namespace(const char* ns, ino_t initial) {
  struct stat sb;
  if (::stat(ns, &sb) != 0) return errno == ENOENT;
  return sb.st_ino == initial;
}

kern_return_t classify_bpf_errno(int err) {
  switch (err) {
    case ESRCH:
    case ENOENT:
      return kGone;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return kNoMemory;
    case EPERM:
    case EACCES:
      return kDenied;
    default:
      return kIoError;
  }
}

void add_counters(ProcessCounters* sum, const ProcessCounters& c) {
  sum->user_ns = saturating_add(sum->user_ns, c.user_ns);
  sum->system_ns = saturating_add(sum->system_ns, c.system_ns);
  sum->performance_ns = saturating_add(sum->performance_ns, c.performance_ns);
  sum->major_faults = saturating_add(sum->major_faults, c.major_faults);
  sum->read_bytes = saturating_add(sum->read_bytes, c.read_bytes);
  sum->write_bytes = saturating_add(sum->write_bytes, c.write_bytes);
  sum->voluntary_switches = saturating_add(sum->voluntary_switches, c.voluntary_switches);
  sum->run_queue_wait_ns = saturating_add(sum->run_queue_wait_ns, c.run_queue_wait_ns);
  sum->gpu_ns = saturating_add(sum->gpu_ns, c.gpu_ns);
}

}  // namespace

std::unique_ptr<BpfTaskSource> BpfTaskSource::open(const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  // The iterator's pids and start times are the initial namespaces'.
  if (!initial_namespace("/proc/self/ns/pid", kInitialPidNamespace)) {
    *why = "the caller's PID namespace is not the initial one";
    return nullptr;
  }
  if (!initial_namespace("/proc/self/ns/time", kInitialTimeNamespace)) {
    *why = "the caller's time namespace is not the initial one";
    return nullptr;
  }
  std::unique_ptr<BpfTaskSource> s(new (std::nothrow) BpfTaskSource);
  if (!s) {
    *why = "out of memory";
    return nullptr;
  }
  s->skel_ = task_counters__open_and_load();
  if (s->skel_ == nullptr) {
    *why = "the kernel refused the task iterator program";
    return nullptr;
  }
  s->link_ = bpf_program__attach_iter(s->skel_->progs.task_counters, nullptr);
  s->memory_link_ = bpf_program__attach_iter(s->skel_->progs.task_counters_memory, nullptr);
  if (s->link_ == nullptr || s->memory_link_ == nullptr) {
    *why = "the kernel refused a task iterator";
    return nullptr;
  }
  long page = sysconf(_SC_PAGESIZE);
  s->page_size_ = page > 0 ? static_cast<uint64_t>(page) : 4096;
  s->proc_fd_ = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  s->reserve_.refill(s->proc_fd_);
  long hz = sysconf(_SC_CLK_TCK);
  s->hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  s->equal_capacity_ = cpus_have_equal_capacity("/sys/devices/system/cpu");
  s->dri_present_ = ::access("/dev/dri", F_OK) == 0;
  try {
    s->buf_.resize(kReadRoom);
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
    return nullptr;
  }
  // The iterator must name this process as /proc and pidfds do (before
  // pidfs, 6.9, it names no inode: pid and start time then).
  ProcessInstance self;
  ProcessCounters c;
  uint64_t inode = 0;
  int pidfd = open_pidfd(static_cast<int32_t>(::getpid()), &inode);
  if (pidfd >= 0) ::close(pidfd);
  if (s->read(static_cast<int32_t>(::getpid()), nullptr, kGroupTimes, &self, &c) != kSuccess ||
      pidfd < 0 || (self.inode != 0 && self.inode != inode)) {
    *why = "the task iterator does not name this process as /proc does";
    return nullptr;
  }
  return s;
}

BpfTaskSource::~BpfTaskSource() {
  if (link_ != nullptr) bpf_link__destroy(link_);
  if (memory_link_ != nullptr) bpf_link__destroy(memory_link_);
  if (skel_ != nullptr) task_counters__destroy(skel_);
  if (proc_fd_ >= 0) ::close(proc_fd_);
}

template <typename Open>
int BpfTaskSource::with_room(Open open) {
  int fd = open();
  if (fd != -EMFILE && fd != -ENFILE) return fd;
  {
    std::lock_guard<std::mutex> lock(reserve_mu_);
    if (!reserve_.give_up()) return fd;
  }
  return open();
}

void BpfTaskSource::refill_reserve() {
  std::lock_guard<std::mutex> lock(reserve_mu_);
  if (reserve_.held() < DescriptorReserve::kSize) reserve_.refill(proc_fd_);
}

uint64_t BpfTaskSource::clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return ns == 0 ? 1 : ns;
}

uint32_t BpfTaskSource::effective_uid() { return static_cast<uint32_t>(::geteuid()); }

NetStats* BpfTaskSource::netstats() { return linux_netstats(); }

kern_return_t BpfTaskSource::walk_all(bool memory) {
  used_ = 0;
  // Retaken once the iterator is closed, whatever the walk's end.
  struct Refill {
    BpfTaskSource* s;
    ~Refill() { s->refill_reserve(); }
  } refill{this};
  bpf_link* link = memory ? memory_link_ : link_;
  int fd = with_room([link] { return bpf_iter_create(bpf_link__fd(link)); });
  if (fd < 0) return classify_bpf_errno(-fd);
  UniqueFd it(fd);
  for (;;) {
    if (buf_.size() - used_ < kReadRoom) buf_.resize(std::max(buf_.size() * 2, used_ + kReadRoom));
    ssize_t n = ::read(it.get(), buf_.data() + used_, buf_.size() - used_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return classify_bpf_errno(errno);
    }
    if (n == 0) return kSuccess;
    used_ += static_cast<size_t>(n);
  }
}

kern_return_t BpfTaskSource::read_one(int32_t pid, char* buf, TaskRecord* out, bool memory) {
  union bpf_iter_link_info info;
  std::memset(&info, 0, sizeof info);
  info.task.tid = static_cast<uint32_t>(pid);
  bpf_link_create_opts opts;
  std::memset(&opts, 0, sizeof opts);
  opts.sz = sizeof opts;
  opts.iter_info = &info;
  opts.iter_info_len = sizeof info;
  bpf_program* prog = memory ? skel_->progs.task_counters_memory : skel_->progs.task_counters;
  int lfd = with_room(
      [&] { return bpf_link_create(bpf_program__fd(prog), 0, BPF_TRACE_ITER, &opts); });
  if (lfd < 0) return classify_bpf_errno(-lfd);
  UniqueFd link(lfd);
  int fd = with_room([lfd] { return bpf_iter_create(lfd); });
  if (fd < 0) return classify_bpf_errno(-fd);
  UniqueFd it(fd);
  // An iterator over one task writes its record in the first read; the
  // end of the walk needs no second call.
  ssize_t n;
  do {
    n = ::read(it.get(), buf, kOneRead);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return classify_bpf_errno(errno);
  const size_t used = static_cast<size_t>(n);
  TaskRecordReader rd(std::string_view(buf, used));
  if (!rd.next(out)) return rd.malformed() ? kIoError : kGone;  // no leader on that pid
  TaskRecord extra;
  if (rd.next(&extra) || rd.malformed() || out->head.pid != static_cast<uint32_t>(pid))
    return kIoError;
  return kSuccess;
}

void BpfTaskSource::fill_gpu(const ProcessInstance& id, ProcessCounters* c) {
  if (!dri_present_.load(std::memory_order_relaxed) || proc_fd_ < 0) return;
  char name[16];
  std::snprintf(name, sizeof name, "%d", static_cast<int>(id.pid));
  UniqueFd dir(with_room([&] { return open_dir_at(proc_fd_, name); }));
  if (!dir.valid()) return;
  const uint64_t gpu = drm_engine_ns(dir.get());
  // Read by pid: counts only if the pid still names the instance.
  uint64_t inode = 0;
  int pidfd = with_room([&] { return open_pidfd(id.pid, &inode); });
  if (pidfd < 0) return;
  ::close(pidfd);
  if (inode == id.inode) c->gpu_ns = gpu;
}

void BpfTaskSource::fill_pss(const ProcessInstance& id, ProcessCounters* c, kern_return_t* kr) {
  SmapsRollup rollup;
  *kr = proc_fd_ >= 0 ? read_smaps_rollup(proc_fd_, id.pid, &rollup) : kNotSupported;
  if (*kr != kSuccess) return;
  // Read by pid: counts only if the pid still names the instance.
  uint64_t inode = 0;
  int pidfd = with_room([&] { return open_pidfd(id.pid, &inode); });
  if (pidfd < 0 || (id.inode != 0 && inode != id.inode)) {
    if (pidfd >= 0) ::close(pidfd);
    *kr = kGone;
    return;
  }
  ::close(pidfd);
  c->proportional_bytes = rollup.pss;
  c->unique_bytes = rollup.private_;
}

void BpfTaskSource::read_record(const TaskRecord& r, uint64_t pass, TaskReading* t) {
  read_task_record(r, hz_, equal_capacity_, t);
  read_task_memory(r.head, page_size_, &t->counters);
  const tavo_task_record& h = r.head;
  ProcessCounters& c = t->counters;
  cputime_.split(t->id,
                 CputimeRaw{h.utime_ns, h.stime_ns, h.runtime_ns, h.prev_utime_ns, h.prev_stime_ns},
                 pass, &c.user_ns, &c.system_ns);
  if (equal_capacity_) c.performance_ns = saturating_add(c.user_ns, c.system_ns);
}

kern_return_t BpfTaskSource::list(uint32_t groups, bool with_kernel, ProcessListing* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  try {
    const uint64_t pass = pass_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (groups & kGroupGpu) dri_present_ = ::access("/dev/dri", F_OK) == 0;
    // Listing /proc costs as much as the walk itself (12 ms at 9,000
    // processes): it is compared now and then, and the processes it found
    // hidden are checked every pass. Before the walk: a process that starts
    // after it is no process the walk missed.
    const uint64_t now = clock_ns();
    const bool compare = next_comparison_ns_ == 0 || now >= next_comparison_ns_;
    if (compare) {
      next_comparison_ns_ = now + kCompareEveryNs;
      if (proc_fd_ < 0 || list_process_ids(proc_fd_, &proc_pids_) != kSuccess) proc_pids_.clear();
    }
    walked_.clear();
    const bool memory = (groups & kGroupMemory) != 0;
    kern_return_t kr = walk_all(memory);
    if (kr != kSuccess) return kr;
    ProcessCounters kernel;
    TaskRecordReader rd(std::string_view(buf_.data(), used_));
    TaskRecord r;
    char again[kOneRead];
    while (rd.next(&r)) {
      TaskReading t;
      read_record(r, pass, &t);
      walked_.push_back(t.id.pid);
      // Threads kept exiting while it was summed: its own read, once more.
      for (int i = 0; i < kTornRereads && t.torn && !t.exited; ++i) {
        TaskRecord one;
        if (read_one(t.id.pid, again, &one, memory) != kSuccess) {
          t.exited = true;
          break;
        }
        r = one;
        read_record(r, pass, &t);
      }
      if (t.exited) continue;
      if (t.kthread) {
        if (with_kernel) add_counters(&kernel, t.counters);
        continue;
      }
      if (groups & kGroupName) put_name(t, r, pass);
      if (groups & kGroupGpu) fill_gpu(t.id, &t.counters);
      kern_return_t result = kSuccess;
      if (groups & kGroupPss) fill_pss(t.id, &t.counters, &result);
      if (result == kGone) continue;
      out->instances.push_back(t.id);
      out->counters.push_back(t.counters);
      out->results.push_back(result);
    }
    if (rd.malformed()) {
      out->clear();
      return kIoError;
    }
    add_unwalked(compare, out);
    if (groups & kGroupName) names_.sweep(pass);
    cputime_.sweep(pass);
    if (with_kernel) {
      out->kernel = kernel;
      out->kernel_result = kSuccess;
    }
    return kSuccess;
  } catch (const std::bad_alloc&) {
    out->clear();
    return kNoMemory;
  }
}

kern_return_t BpfTaskSource::kernel_totals(uint32_t groups, ProcessCounters* out) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    kern_return_t kr = walk_all(false);
    if (kr != kSuccess) return kr;
    ProcessCounters kernel;
    TaskRecordReader rd(std::string_view(buf_.data(), used_));
    TaskRecord r;
    const uint64_t pass = pass_.load(std::memory_order_relaxed);
    while (rd.next(&r)) {
      TaskReading t;
      read_record(r, pass, &t);
      if (t.kthread && !t.exited) add_counters(&kernel, t.counters);
    }
    if (rd.malformed()) return kIoError;
    (void)groups;  // kernel threads have no GPU clients; the rest comes whole
    kernel.start_ns = 0;
    *out = kernel;
    return kSuccess;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

kern_return_t BpfTaskSource::read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                                  ProcessInstance* found, ProcessCounters* out) {
  if (pid <= 0) return kInvalidArgument;
  if (expect != nullptr && expect->start_ticks == 0 && expect->inode == 0) return kGone;
  char buf[kOneRead];
  TaskRecord r;
  TaskReading t;
  for (int i = 0;; ++i) {
    kern_return_t kr = read_one(pid, buf, &r, (groups & kGroupMemory) != 0);
    if (kr == kGone) {
      // A process leader the iterator does not show is there, unreadable.
      uint64_t inode = 0;
      int pidfd = with_room([&] { return open_pidfd(pid, &inode); });
      if (pidfd < 0) return kGone;
      ::close(pidfd);
      return kDenied;
    }
    if (kr != kSuccess) return kr;
    read_record(r, pass_.load(std::memory_order_relaxed), &t);
    if (!t.torn || i == kTornRereads) break;
  }
  refill_reserve();
  if (t.exited) return kGone;
  if (expect != nullptr && !same_process(t.id, *expect)) return kGone;
  if ((groups & kGroupName) && !t.kthread) put_name(t, r, pass_.load(std::memory_order_relaxed));
  if (groups & kGroupGpu) fill_gpu(t.id, &t.counters);
  if (groups & kGroupPss) {
    kern_return_t kr = kSuccess;
    fill_pss(t.id, &t.counters, &kr);
    if (kr != kSuccess) return kr;
  }
  *found = t.id;
  *out = t.counters;
  return kSuccess;
}

kern_return_t BpfTaskSource::exits_watch(size_t buffer_bytes) {
  std::lock_guard<std::mutex> lock(exits_mu_);
  if (exits_tried_) return exits_result_;
  exits_tried_ = true;
  exits_ = TaskExitWatcher::open(buffer_bytes, nullptr);
  exits_result_ = exits_ ? kSuccess : kNotSupported;
  return exits_result_;
}

kern_return_t BpfTaskSource::exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
  std::lock_guard<std::mutex> lock(exits_mu_);
  if (!exits_) return kNotSupported;
  const uint64_t pass = pass_.load(std::memory_order_relaxed);
  const TaskExitWatcher::Take take = [&](const TaskRecord& r, uint64_t exit_ns) {
    TaskReading t;
    // Through the floors the live readings went through, so that the final
    // split never goes below the last one reported.
    read_record(r, pass, &t);
    ExitedTask e;
    e.pid = t.id.pid;
    e.start_ns = t.counters.start_ns;
    e.exit_ns = exit_ns == 0 ? 1 : exit_ns;
    e.user_ns = t.counters.user_ns;
    e.system_ns = t.counters.system_ns;
    e.performance_ns = t.counters.performance_ns;
    e.voluntary_switches = t.counters.voluntary_switches;
    e.run_queue_wait_ns = t.counters.run_queue_wait_ns;
    e.read_bytes = t.counters.read_bytes;
    e.write_bytes = t.counters.write_bytes;
    e.major_faults = t.counters.major_faults;
    const size_t n = std::min(r.name.size(), sizeof e.name - 1);
    std::memcpy(e.name, r.name.data(), n);
    e.name[n] = '\0';
    e.command_name = (r.head.flags & TAVO_TASK_COMMAND_NAME) != 0;
    out->push_back(e);
  };
  try {
    if (!exits_->drain(take)) return kIoError;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  const uint64_t now_lost = exits_->lost();
  *lost += now_lost - exits_lost_reported_;
  exits_lost_reported_ = now_lost;
  return kSuccess;
}

void BpfTaskSource::add_unwalked(bool compared, ProcessListing* out) {
  std::sort(walked_.begin(), walked_.end());
  if (compared) {
    hidden_.clear();
    for (int32_t pid : proc_pids_)
      if (!std::binary_search(walked_.begin(), walked_.end(), pid)) hidden_.push_back(pid);
    std::sort(hidden_.begin(), hidden_.end());
  }
  size_t kept = 0;
  for (int32_t pid : hidden_) {
    // Shown again (its pid reused, perhaps), or ended: no longer hidden.
    if (std::binary_search(walked_.begin(), walked_.end(), pid)) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) continue;
    hidden_[kept++] = pid;
  }
  hidden_.resize(kept);
  if (kept == 0) return;
  // Merged from the back into the walk's pid order: a listing is in pid
  // order, whoever found its processes.
  auto& inst = out->instances;
  auto& counters = out->counters;
  auto& results = out->results;
  size_t walk = inst.size();
  inst.resize(walk + kept);
  counters.resize(walk + kept);
  results.resize(walk + kept);
  size_t hid = kept;
  for (size_t at = walk + kept; hid > 0; --at) {
    if (walk > 0 && inst[walk - 1].pid > hidden_[hid - 1]) {
      --walk;
      inst[at - 1] = inst[walk];
      counters[at - 1] = counters[walk];
      results[at - 1] = results[walk];
    } else {
      --hid;
      inst[at - 1] = ProcessInstance{hidden_[hid], 0, 0};
      counters[at - 1] = ProcessCounters{};
      results[at - 1] = kDenied;
    }
  }
}

void BpfTaskSource::put_name(const TaskReading& t, const TaskRecord& r, uint64_t pass) {
  const std::string_view name(r.name.data(), r.name.size());
  if (t.command_named) {
    names_.put(t.id, "", 0, pass, name);
  } else {
    names_.put(t.id, name.data(), name.size(), pass);
  }
}

int BpfTaskSource::executable_path(const ProcessInstance& p, char* buf, uint32_t size) {
  return names_.copy(p, buf, size);
}

int BpfTaskSource::command_name(const ProcessInstance& p, char* buf, uint32_t size) {
  const int kept = names_.copy_command(p, buf, size);
  if (kept > 0 || proc_fd_ < 0 || p.pid <= 0) return kept;
  // Records carry the command only where the executable is gone (a zombie):
  // a live process's is its comm file, read by pid and counted only if the
  // pid still names the instance afterwards.
  char name[32];
  format_pid(p.pid, name);
  std::strcat(name, "/comm");
  char comm[64];
  ssize_t n = read_file_at(proc_fd_, name, comm, sizeof comm);
  if (n > 0 && comm[n - 1] == '\n') --n;
  if (n <= 0) return -1;
  uint64_t inode = 0;
  const int pidfd = open_pidfd(p.pid, &inode);
  if (pidfd < 0) return -1;
  ::close(pidfd);
  if (p.inode != 0 && inode != p.inode) return -1;
  if (static_cast<size_t>(n) >= size) return 0;  // does not fit
  std::memcpy(buf, comm, static_cast<size_t>(n));
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace tavo::host::linux_backend
