#include "host/linux/process/proc_source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "host/linux/energy/cpu_capacity.h"
#include "host/linux/process/drm_usage.h"
#include "host/linux/process/exe_path.h"
#include "host/linux/process/memory_reads.h"
#include "host/linux/network/netstats_linux.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kStatBuf = 2048;    // a stat line with a 64-byte name is ~350 bytes
constexpr size_t kStatusBuf = 8192;  // status grows with the CPU and node lists
constexpr size_t kSmallBuf = 512;    // io, schedstat
constexpr size_t kPathBuf = 4096;
// Processes read together: their taskstats questions go out in one batch,
// and at most this many uncached ones hold descriptors at once.
constexpr size_t kChunk = 64;

bool shortage(int err) { return err == EMFILE || err == ENFILE; }

kern_return_t gone_or(kern_return_t kr) { return kr == kIoError ? kGone : kr; }

void pid_file(int32_t pid, const char* file, char* out, size_t size) {
  std::snprintf(out, size, "%d/%s", static_cast<int>(pid), file);
}

void add_counters(ProcessCounters* sum, const ProcessCounters& c) {
  uint64_t* const s[] = {
      &sum->user_ns,    &sum->system_ns,   &sum->performance_ns,     &sum->major_faults,
      &sum->read_bytes, &sum->write_bytes, &sum->voluntary_switches, &sum->run_queue_wait_ns,
      &sum->gpu_ns};
  const uint64_t v[] = {c.user_ns,    c.system_ns,   c.performance_ns,     c.major_faults,
                        c.read_bytes, c.write_bytes, c.voluntary_switches, c.run_queue_wait_ns,
                        c.gpu_ns};
  for (size_t i = 0; i < sizeof v / sizeof v[0]; ++i) *s[i] = saturating_add(*s[i], v[i]);
}

// A quarter of the caller's descriptors, less the exec listener's socket
// and the reserve.
size_t descriptor_budget() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 256;
  const rlim_t quarter = lim.rlim_cur / 4;
  const rlim_t own = 1 + DescriptorReserve::kSize;
  return quarter > own ? static_cast<size_t>(quarter - own) : 0;
}

}  // namespace

// One process being read: its descriptors (kept in the cache, or its own for
// this read), what it is known to be, and its taskstats answer.
struct LinuxProcSource::Member {
  int32_t pid = 0;
  ProcCache::Pin entry;
  UniqueFd stat;  // when not from the cache
  UniqueFd io;
  UniqueFd status;  // likewise, when read for the memory group
  ProcessInstance id;  // complete for a cached entry; the start time comes with the stat read
  bool kthread_known = false;
  bool kthread = false;
  const ProcessInstance* expect = nullptr;
  // A walk's: the listing was made before this tick ended, so a process that
  // started later is another one on a reused pid (perhaps a thread).
  uint64_t listed_by_ticks = 0;
  kern_return_t result = kSuccess;
  TaskstatsCounters switches;
  int switches_err = EPERM;  // 0: `switches` holds the answer
  // A single read fills what the caller may read; a walk's fails as before,
  // so that a pass's records stay whole.
  bool partial_ok = false;

  int stat_fd() const { return entry ? entry->stat_fd : stat.get(); }
};

LinuxProcSource::LinuxProcSource(const char* proc_root) : root_(proc_root) {
  root_fd_ = ::open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct statfs fs;
  real_procfs_ = root_fd_ >= 0 && fstatfs(root_fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  // This process holds root_fd_ open: a size of 0 is a kernel that does not count.
  fd_size_counts_ = real_procfs_ && descriptors_by_size(root_fd_, "self/fd") > 0;
  long hz = sysconf(_SC_CLK_TCK);
  hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  equal_capacity_ = cpus_have_equal_capacity("/sys/devices/system/cpu");
  dri_present_ = real_procfs_ && ::access("/dev/dri", F_OK) == 0;
  cache_.set_budget(descriptor_budget());
  if (real_procfs_) taskstats_.open();
  reserve_.refill(root_fd_);
}

LinuxProcSource::~LinuxProcSource() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

uint64_t LinuxProcSource::clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return ns == 0 ? 1 : ns;
}

uint32_t LinuxProcSource::effective_uid() { return static_cast<uint32_t>(::geteuid()); }

NetStats* LinuxProcSource::netstats() { return linux_netstats(); }

bool LinuxProcSource::make_room() {
  // Our own descriptors must never starve the caller's reads.
  if (cache_.descriptors() > 0) {
    cache_.clear();
    return true;
  }
  std::lock_guard<std::mutex> lock(reserve_mu_);
  return reserve_.give_up();
}

int LinuxProcSource::open_at(const char* name, int flags) {
  for (;;) {
    int fd = ::openat(root_fd_, name, flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int err = errno;
    if (!shortage(err) || !make_room()) return -err;
  }
}

int LinuxProcSource::pidfd_of(int32_t pid, uint64_t* inode) {
  for (;;) {
    int fd = open_pidfd(pid, inode);
    if (fd >= 0 || !shortage(-fd) || !make_room()) return fd;
  }
}

ssize_t LinuxProcSource::read_small(const char* name, char* buf, size_t size) {
  int fd = open_at(name, O_RDONLY);
  if (fd < 0) return fd;
  ssize_t n = pread_record(fd, buf, size);
  ::close(fd);
  return n;
}

void LinuxProcSource::refill_reserve() {
  std::lock_guard<std::mutex> lock(reserve_mu_);
  reserve_.refill(root_fd_);
}

void LinuxProcSource::fill_times(const StatFields& st, ProcessCounters* out) const {
  out->user_ns = ticks_to_ns(st.utime, hz_);
  out->system_ns = ticks_to_ns(st.stime, hz_);
  out->performance_ns = equal_capacity_ ? saturating_add(out->user_ns, out->system_ns) : 0;
  out->major_faults = st.majflt;
  out->start_ns = ticks_to_ns(st.starttime, hz_);
}

// --- the steps of one member -----------------------------------------------------------

kern_return_t LinuxProcSource::open_member(Member* m, const ProcessInstance* expect, bool single) {
  m->expect = expect;
  m->entry = cache_.find(m->pid, clock_ns());
  if (m->entry) {
    m->id = m->entry->id;
    m->kthread_known = true;
    m->kthread = m->entry->kthread;
    return kSuccess;
  }
  return open_fresh(m, single);
}

kern_return_t LinuxProcSource::open_fresh(Member* m, bool single) {
  m->entry.reset();
  m->kthread_known = false;
  char name[32];
  pid_file(m->pid, "stat", name, sizeof name);
  int fd = open_at(name, O_RDONLY);
  if (fd < 0) return gone_or(classify_errno(-fd));
  m->stat.reset(fd);
  // A walk knows an instance by pid and start time, and needs no pidfd for
  // more: the stat descriptor stays bound to the process it was opened on.
  m->id = ProcessInstance{m->pid, 0, 0};
  if (!single) return kSuccess;  // a listing names thread-group leaders only
  if (real_procfs_) {
    // /proc/<tid> opens too: a pidfd exists for leaders alone.
    uint64_t inode = 0;
    int pidfd = pidfd_of(m->pid, &inode);
    if (pidfd < 0) return shortage(-pidfd) ? kNoMemory : kGone;
    ::close(pidfd);
    m->id.inode = inode;  // tells apart a pid reused within one clock tick
  } else {
    char sbuf[kStatusBuf];
    pid_file(m->pid, "status", name, sizeof name);
    ssize_t n = read_small(name, sbuf, sizeof sbuf);
    if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
    StatusFields s;
    if (!parse_status(std::string_view(sbuf, static_cast<size_t>(n)), &s) || !s.has_tgid)
      return kIoError;
    if (s.tgid != m->pid) return kGone;
  }
  return kSuccess;
}

void LinuxProcSource::ask_switches(Member* members, size_t n) {
  int32_t pids[kChunk];
  size_t index[kChunk];
  size_t k = 0;
  for (size_t i = 0; i < n && k < kChunk; ++i) {
    members[i].switches_err = EPERM;
    if (members[i].result != kSuccess) continue;
    pids[k] = members[i].pid;
    index[k++] = i;
  }
  if (k == 0 || !real_procfs_ || taskstats_.denied()) return;
  TaskstatsCounters out[kChunk];
  int err[kChunk];
  taskstats_.query(pids, k, out, err);
  for (size_t j = 0; j < k; ++j) {
    members[index[j]].switches = out[j];
    members[index[j]].switches_err = err[j];
  }
}

kern_return_t LinuxProcSource::read_stat(Member* m, StatFields* st) {
  char buf[kStatBuf];
  ssize_t n = pread_record(m->stat_fd(), buf, sizeof buf);
  if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
  if (!parse_stat(std::string_view(buf, static_cast<size_t>(n)), st)) return kIoError;
  // A fixture's files are not bound to a process: a new start time is a new one.
  if (m->id.start_ticks != 0 && st->starttime != m->id.start_ticks) return kGone;
  return kSuccess;
}

int LinuxProcSource::kept_descriptor(Member* m, KeptFile file, const char* leaf) {
  UniqueFd& own = file == KeptFile::io ? m->io : m->status;
  int fd = m->entry ? cache_.kept_fd(m->entry.get(), file) : own.get();
  if (fd >= 0) return fd;
  char name[32];
  pid_file(m->pid, leaf, name, sizeof name);
  int opened = open_at(name, O_RDONLY);
  if (opened < 0) return opened;
  own.reset(opened);
  if (!m->entry) return opened;
  int give = own.release();
  fd = cache_.attach(m->entry.get(), file, &give);
  if (give >= 0) {  // no room: ours for this read
    own.reset(give);
    fd = give;
  }
  return fd;
}

kern_return_t LinuxProcSource::read_io(Member* m, IoFields* io) {
  int fd = kept_descriptor(m, KeptFile::io, "io");
  if (fd < 0) return gone_or(classify_errno(-fd));
  char buf[kSmallBuf];
  ssize_t n = pread_record(fd, buf, sizeof buf);
  if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
  if (!parse_io(std::string_view(buf, static_cast<size_t>(n)), io)) return kIoError;
  return kSuccess;
}

kern_return_t LinuxProcSource::read_name(Member* m, const StatFields& st, uint64_t pass) {
  // A kept path outlives its process's end, which no exec notice announces:
  // a zombie's is read again (none, or a live thread's where only the leader
  // has exited).
  if (st.state != 'Z' && names_.trusted(m->id, pass)) return kSuccess;
  char path[kPathBuf];
  int n = read_exe_path(root_fd_, m->pid, st, path, sizeof path);
  names_.put(m->id, path, n > 0 ? static_cast<size_t>(n) : 0, pass,
             std::string_view(st.comm, st.comm_len));
  return kSuccess;
}

kern_return_t LinuxProcSource::fallback_switches(int32_t pid, TaskstatsCounters* c) {
  fallback_used_.store(true, std::memory_order_relaxed);
  char name[32];
  char buf[kStatusBuf];
  pid_file(pid, "status", name, sizeof name);
  ssize_t n = read_small(name, buf, sizeof buf);
  if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
  StatusFields s;
  if (!parse_status(std::string_view(buf, static_cast<size_t>(n)), &s) || !s.has_voluntary)
    return kIoError;
  pid_file(pid, "schedstat", name, sizeof name);
  n = read_small(name, buf, kSmallBuf);
  if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
  uint64_t wait = 0;
  if (!parse_schedstat_wait(std::string_view(buf, static_cast<size_t>(n)), &wait)) return kIoError;
  c->nvcsw = s.voluntary_ctxt_switches;
  c->cpu_delay_total = wait;
  return kSuccess;
}

// stat first (the proof for a taskstats answer asked before it), then what
// is read by pid, then io, whose read proves those; stat again when no io
// read came after them.
kern_return_t LinuxProcSource::read_member(Member* m, uint32_t groups, uint64_t pass,
                                           ProcessCounters* out) {
  StatFields st;
  kern_return_t kr = read_stat(m, &st);
  if (kr != kSuccess) return kr;
  // A zombie stays listed, with its final counters, until it is reaped.
  if (st.state == 'X' || st.state == 'x') return kGone;
  if (m->listed_by_ticks != 0 && st.starttime > m->listed_by_ticks) return kGone;
  m->id.start_ticks = st.starttime;
  m->kthread = (st.flags & kPfKthread) != 0;
  m->kthread_known = true;
  if (m->expect != nullptr && !same_process(m->id, *m->expect)) return kGone;
  *out = ProcessCounters{};
  fill_times(st, out);

  bool by_pid = false;  // something was read by pid since the last bound read
  if ((groups & kGroupName) && !m->kthread) {
    read_name(m, st, pass);
    by_pid = true;
  }
  if ((groups & kGroupGpu) && dri_present_.load(std::memory_order_relaxed)) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(m->pid));
    UniqueFd dir(open_dir_at(root_fd_, name));
    if (dir.valid()) out->gpu_ns = drm_engine_ns(dir.get());
    by_pid = true;
  }
  if (groups & kGroupSwitches) {
    TaskstatsCounters c = m->switches;
    if (m->switches_err == ESRCH) return kGone;
    if (m->switches_err != 0) {
      // Out of descriptors for the socket: the files have the same counters.
      if (m->switches_err != EPERM && !shortage(m->switches_err)) return kIoError;
      kr = fallback_switches(m->pid, &c);
      if (kr != kSuccess) return kr;
      by_pid = true;
    }
    out->voluntary_switches = c.nvcsw;
    out->run_queue_wait_ns = c.cpu_delay_total;
  }
  if (groups & kGroupMemory) {
    kr = read_memory(m, st, out);
    if (kr != kSuccess) return kr;
    by_pid = true;
  }
  if (groups & kGroupPss) {
    SmapsRollup rollup;
    kr = read_smaps_rollup(root_fd_, m->pid, &rollup);
    if (kr == kDenied && m->partial_ok) {
      out->denied |= kGroupPss;  // another user's page tables
    } else if (kr != kSuccess) {
      return gone_or(kr);
    } else {
      out->proportional_bytes = rollup.pss;
      out->unique_bytes = rollup.private_;
    }
    by_pid = true;
  }
  if (groups & kGroupIo) {
    IoFields io;
    kr = read_io(m, &io);
    if (kr == kDenied && m->partial_ok) {
      // Another user's: the world-readable counters above still stand, and
      // stat below proves them.
      out->denied |= kGroupIo;
    } else if (kr != kSuccess) {
      return kr;
    } else {
      out->read_bytes = io.read_bytes;
      out->write_bytes = io.write_bytes;
      // A fixture's io proves nothing; stat does there.
      by_pid = by_pid && !real_procfs_;
    }
  }
  if (by_pid) {
    StatFields again;
    kr = read_stat(m, &again);
    if (kr != kSuccess) return kr;
  }
  return kSuccess;
}

// stat has the faults, the address space and the state; status the split of
// resident memory and swap; the fd directory's entries are the descriptors.
// Involuntary switches come from taskstats (the whole process), else from
// status (its main thread alone, as the voluntary ones then do).
kern_return_t LinuxProcSource::read_memory(Member* m, const StatFields& st, ProcessCounters* out) {
  out->minor_faults = st.minflt;
  out->virtual_bytes = st.vsize;
  out->state = static_cast<unsigned char>(st.state);
  out->threads = st.num_threads > 0 ? static_cast<uint64_t>(st.num_threads) : 0;
  if (m->switches_err == 0) out->involuntary_switches = m->switches.nivcsw;
  // A zombie has released its memory and closed its descriptors.
  if (st.state == 'Z' || m->kthread) return kSuccess;
  // status is kept open as stat and io are, and read again with pread.
  char buf[kStatusBuf];
  int status_fd = kept_descriptor(m, KeptFile::status, "status");
  if (status_fd < 0) return gone_or(classify_errno(-status_fd));
  ssize_t n = pread_record(status_fd, buf, sizeof buf);
  if (n < 0) return gone_or(classify_errno(static_cast<int>(-n)));
  StatusFields s;
  if (!parse_status(std::string_view(buf, static_cast<size_t>(n)), &s)) return kIoError;
  out->resident_anon_bytes = s.rss_anon;
  out->resident_file_bytes = s.rss_file;
  out->resident_shared_bytes = s.rss_shmem;
  out->swap_bytes = s.vm_swap;
  if (m->switches_err != 0) out->involuntary_switches = s.nonvoluntary_ctxt_switches;
  char name[32];
  pid_file(m->pid, "fd", name, sizeof name);
  int64_t fds = fd_size_counts_ ? descriptors_by_size(root_fd_, name)
                                : count_directory_entries(root_fd_, name);
  if (fds < 0) {
    kern_return_t kr = classify_errno(static_cast<int>(-fds));
    if (kr != kDenied || !m->partial_ok) return gone_or(kr);
    out->denied |= kDeniedOpenFds;  // another user's descriptors; the rest stands
    return kSuccess;
  }
  out->open_fds = static_cast<uint64_t>(fds);
  return kSuccess;
}

void LinuxProcSource::keep_member(Member* m, uint64_t pass) {
  if (m->entry) {
    cache_.seen(m->entry.get(), pass, 0);
    return;
  }
  if (!m->stat.valid() || !m->kthread_known) return;
  int stat_fd = m->stat.release();
  int io_fd = m->io.release();
  if (!cache_.insert(m->id, m->kthread, 0, &stat_fd, &io_fd, pass, clock_ns())) {
    m->stat.reset(stat_fd);
    m->io.reset(io_fd);
    return;
  }
  if (m->status.valid()) {
    ProcCache::Pin entry = cache_.find(m->pid, clock_ns());
    int give = m->status.release();
    if (entry) cache_.attach(entry.get(), KeptFile::status, &give);
    m->status.reset(give);  // -1 once the entry took it
  }
}

kern_return_t LinuxProcSource::reread_fresh(Member* m, uint32_t groups, uint64_t pass,
                                            ProcessCounters* out) {
  if (m->entry) cache_.evict(m->entry.get());
  m->entry.reset();
  m->io.reset();
  m->status.reset();
  kern_return_t kr = open_fresh(m, /*single=*/true);
  if (kr != kSuccess) return kr;
  if (groups & (kGroupSwitches | kGroupMemory)) ask_switches(m, 1);
  return read_member(m, groups, pass, out);
}

// --- whole walks -------------------------------------------------------------------

kern_return_t LinuxProcSource::list_pids() { return list_process_ids(root_fd_, &pids_); }

void LinuxProcSource::take_result(const Member& m, const ProcessCounters& c, bool with_kernel,
                                  bool processes, ProcessCounters* kernel, ProcessListing* out) {
  if (m.kthread_known && m.kthread) {
    if (m.result == kSuccess && with_kernel) add_counters(kernel, c);
    return;
  }
  if (!processes || m.result == kGone) return;
  out->instances.push_back(m.id);
  out->counters.push_back(c);
  out->results.push_back(m.result);
}

void LinuxProcSource::read_alone(int32_t pid, uint64_t listed_by, uint32_t groups, bool with_kernel,
                                 uint64_t pass, bool processes, ProcessCounters* kernel,
                                 ProcessListing* out) {
  Member m;
  m.pid = pid;
  m.listed_by_ticks = listed_by;
  ProcessCounters c;
  m.result = open_member(&m, nullptr, /*single=*/false);
  if (m.result == kSuccess) {
    if (groups & (kGroupSwitches | kGroupMemory)) ask_switches(&m, 1);
    m.result = read_member(&m, groups, pass, &c);
  }
  if (m.result == kSuccess) keep_member(&m, pass);
  take_result(m, c, with_kernel, processes, kernel, out);
}

kern_return_t LinuxProcSource::walk(uint32_t groups, bool with_kernel, Walk mode,
                                    ProcessListing* out) {
  const uint64_t pass = pass_.fetch_add(1, std::memory_order_relaxed) + 1;
  cache_.set_budget(descriptor_budget());
  if (real_procfs_) dri_present_ = ::access("/dev/dri", F_OK) == 0;
  if ((groups & kGroupName) && real_procfs_) names_.refresh(exec_);

  out->clear();
  kern_return_t kr = list_pids();
  if (kr != kSuccess) return kr;
  const uint64_t listed_by = real_procfs_ ? clock_ns() / (1000000000u / hz_) + 1 : 0;
  const bool processes = mode == Walk::kProcesses;
  out->instances.reserve(pids_.size());
  out->counters.reserve(pids_.size());
  out->results.reserve(pids_.size());

  ProcessCounters kernel;
  Member members[kChunk];
  bool deferred[kChunk] = {};
  for (size_t at = 0; at < pids_.size(); at += kChunk) {
    const size_t n = std::min(kChunk, pids_.size() - at);
    for (size_t i = 0; i < n; ++i) {
      Member& m = members[i];
      m = Member{};
      m.pid = pids_[at + i];
      m.listed_by_ticks = listed_by;
      m.result = open_member(&m, nullptr, /*single=*/false);
      deferred[i] = m.result == kNoMemory;
      if (deferred[i]) m.result = kGone;
      // Known processes need no question in a walk over kernel threads.
      if (m.result == kSuccess && !processes && m.kthread_known && !m.kthread) m.result = kGone;
      if (m.result == kSuccess && m.kthread_known && m.kthread && !with_kernel) m.result = kGone;
    }
    if (groups & (kGroupSwitches | kGroupMemory)) ask_switches(members, n);
    for (size_t i = 0; i < n; ++i) {
      Member& m = members[i];
      ProcessCounters c;
      if (m.result == kSuccess) {
        // Kernel threads have no io worth a descriptor: counted only when asked.
        m.result = read_member(&m, groups, pass, &c);
        if (m.result == kGone && m.entry) m.result = reread_fresh(&m, groups, pass, &c);
        // The chunk's open descriptors left none for this read's own: again
        // alone, once they are closed.
        if (m.result == kNoMemory) {
          deferred[i] = true;
          m.result = kGone;
          m = Member{};
        }
      }
      if (m.result == kSuccess) keep_member(&m, pass);
      take_result(m, c, with_kernel, processes, &kernel, out);
    }
    for (size_t i = 0; i < n; ++i) members[i] = Member{};  // descriptors go now
    // Short of descriptors for the whole chunk: one at a time, with what the
    // chunk gave back.
    for (size_t i = 0; i < n; ++i) {
      if (deferred[i])
        read_alone(pids_[at + i], listed_by, groups, with_kernel, pass, processes, &kernel, out);
      deferred[i] = false;
    }
  }
  if (processes) {
    cache_.sweep(pass);
    names_.sweep(pass);
  }
  if (with_kernel) {
    out->kernel = kernel;
    out->kernel_result = kSuccess;
  }
  refill_reserve();
  return kSuccess;
}

kern_return_t LinuxProcSource::list(uint32_t groups, bool with_kernel, ProcessListing* out) {
  std::lock_guard<std::mutex> lock(list_mu_);
  try {
    return walk(groups, with_kernel, Walk::kProcesses, out);
  } catch (const std::bad_alloc&) {
    out->clear();
    return kNoMemory;
  }
}

kern_return_t LinuxProcSource::kernel_totals(uint32_t groups, ProcessCounters* out) {
  std::lock_guard<std::mutex> lock(list_mu_);
  try {
    kern_return_t kr = walk(groups & ~kGroupName, true, Walk::kKernelOnly, &kernel_scratch_);
    if (kr != kSuccess) return kr;
    *out = kernel_scratch_.kernel;
    out->start_ns = 0;
    return kSuccess;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// --- single processes --------------------------------------------------------------

kern_return_t LinuxProcSource::read(int32_t pid, const ProcessInstance* expect, uint32_t groups,
                                    ProcessInstance* found, ProcessCounters* out) {
  if (pid <= 0) return kInvalidArgument;
  if (expect != nullptr && expect->start_ticks == 0 && expect->inode == 0) return kGone;
  const uint64_t pass = pass_.load(std::memory_order_relaxed);
  if ((groups & kGroupName) && real_procfs_) names_.refresh(exec_);
  Member m;
  m.pid = pid;
  m.partial_ok = true;
  kern_return_t kr = open_member(&m, expect, /*single=*/true);
  if (kr != kSuccess) return kr;
  if (expect != nullptr && m.entry && !same_process(m.id, *expect)) {
    // The cached entry is another instance: the one expected has gone,
    // unless the entry is what is stale.
    StatFields st;
    if (read_stat(&m, &st) == kSuccess) return kGone;
    kr = reread_fresh(&m, groups, pass, out);
  } else {
    if (groups & (kGroupSwitches | kGroupMemory)) ask_switches(&m, 1);
    kr = read_member(&m, groups, pass, out);
    if (kr == kGone && m.entry) kr = reread_fresh(&m, groups, pass, out);
  }
  if (kr == kSuccess) {
    keep_member(&m, pass);
    *found = m.id;
  }
  m = Member{};  // its descriptors go before the reserve is taken again
  refill_reserve();
  return kr;
}

int LinuxProcSource::executable_path(const ProcessInstance& p, char* buf, uint32_t size) {
  return names_.copy(p, buf, size);
}

int LinuxProcSource::command_name(const ProcessInstance& p, char* buf, uint32_t size) {
  return names_.copy_command(p, buf, size);
}

kern_return_t LinuxProcSource::exits_watch(size_t buffer_bytes) {
  std::lock_guard<std::mutex> lock(exits_mu_);
  if (exits_tried_) return exits_result_;
  exits_tried_ = true;
  // A fixture tree has no kernel behind it.
  if (!real_procfs_) return exits_result_ = kNotSupported;
  exits_ = TaskstatsExits::open(buffer_bytes, &exits_result_);
  return exits_result_;
}

kern_return_t LinuxProcSource::exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
  std::lock_guard<std::mutex> lock(exits_mu_);
  if (!exits_) return kNotSupported;
  try {
    exits_->take(out, lost);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kSuccess;
}

}  // namespace tavo::host::linux_backend
