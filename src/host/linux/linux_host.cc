#include "host/linux/linux_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "host/linux/cpu_capacity.h"
#include "host/linux/dispatch.h"
#include "host/linux/drm_usage.h"
#include "host/linux/error_text.h"
#include "host/linux/netstats_linux.h"
#include "host/linux/proc_io.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kStatBuf = 2048;    // a stat line with a 64-byte name is ~350 bytes
constexpr size_t kStatusBuf = 8192;  // status grows with the CPU and node lists
constexpr size_t kSmallBuf = 512;    // io, schedstat
constexpr std::string_view kDeleted = " (deleted)";
// A stat reading serves the later queries of the sample that took it, and
// never one this much later.
constexpr uint64_t kSampleNs = 20'000'000;
// A listing's counters and kernel threads serve its own pass only; a pass
// longer than this reads afresh for the rest.
constexpr uint64_t kPassNs = 1'000'000'000;
constexpr uint8_t kSampleUses = kUsePath | kUsePower | kUseRusage;

// Calls fn(pid) for every numeric entry of the directory `dirfd` (not taken).
template <typename Fn>
kern_return_t for_each_pid(int dirfd, Fn fn) {
  int fd = open_dir_at(dirfd, ".");
  if (fd < 0) return classify_errno(-fd);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return classify_errno(e);
  }
  while (dirent* e = readdir(d)) {
    int32_t pid = parse_pid_name(e->d_name);
    if (pid > 0) fn(pid);
  }
  closedir(d);
  return kSuccess;
}

bool shortage(int err) { return err == EMFILE || err == ENFILE; }

kern_return_t parse_stat_bytes(ssize_t n, const char* buf, StatFields* st) {
  if (n < 0) return classify_errno(static_cast<int>(-n));
  if (!parse_stat(std::string_view(buf, static_cast<size_t>(n)), st)) return kIoError;
  return kSuccess;
}

// What tells the program image a cached path was read from; all zero when
// the layout fields are hidden from the caller (another user's process).
struct ImageSig {
  uint64_t v[4];
  bool known() const { return v[0] != 0 || v[2] != 0; }
  bool operator==(const ImageSig&) const = default;
};
ImageSig image_sig(const StatFields& st) {
  return {{st.startcode, st.endcode, st.startstack, st.name_hash}};
}

// readlinkat(exe) with the kernel's quirks: a leader that has exited leaves
// its threads' links; " (deleted)" goes only from an unlinked file. Length
// above 0, or 0 or less on failure.
int read_exe(int dir, int32_t pid, const StatFields* st, char* buf, uint32_t size) {
  UniqueFd link_dir(::dup(dir));
  if (!link_dir.valid()) return -1;
  ssize_t n = readlinkat(link_dir.get(), "exe", buf, size);
  if (n < 0) {
    if (errno != ENOENT || st == nullptr) return -1;
    if ((st->flags & kPfKthread) || stat_is_exited(*st) || st->state != 'Z') return -1;
    UniqueFd task_dir(open_dir_at(dir, "task"));
    if (!task_dir.valid()) return -1;
    DIR* d = fdopendir(::dup(task_dir.get()));
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
      int32_t tid = parse_pid_name(e->d_name);
      if (tid <= 0 || tid == pid) continue;
      UniqueFd t(open_dir_at(task_dir.get(), e->d_name));
      if (!t.valid()) continue;
      n = readlinkat(t.get(), "exe", buf, size);
      if (n > 0) {
        link_dir = std::move(t);
        break;
      }
    }
    closedir(d);
    if (n <= 0) return -1;
  }
  if (n == 0 || static_cast<size_t>(n) >= size) return -1;  // empty, or cut short
  std::string_view path(buf, static_cast<size_t>(n));
  if (path.ends_with(kDeleted)) {
    struct stat sb;
    if (fstatat(link_dir.get(), "exe", &sb, 0) == 0 && sb.st_nlink == 0)
      n -= static_cast<ssize_t>(kDeleted.size());
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace

LinuxHost::LinuxHost(const char* proc_root) : root_(proc_root) {
  root_fd_ = ::open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct statfs fs;
  real_procfs_ = root_fd_ >= 0 && fstatfs(root_fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  long hz = sysconf(_SC_CLK_TCK);
  hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  equal_capacity_ = cpus_have_equal_capacity("/sys/devices/system/cpu");
  dri_present_ = real_procfs_ && ::access("/dev/dri", F_OK) == 0;
  rlimit lim;
  cache_.set_budget(getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur / 4 : 256);
}

LinuxHost::~LinuxHost() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

uint64_t LinuxHost::now_ns() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// --- process entries -----------------------------------------------------------------

kern_return_t LinuxHost::read_stat(int dirfd, StatFields* st) {
  char buf[kStatBuf];
  return parse_stat_bytes(read_file_at(dirfd, "stat", buf, sizeof buf), buf, st);
}

kern_return_t LinuxHost::open_entry(int32_t pid, bool check_leader, const TaskIdentity* expect,
                                    Pin* pin, StatFields* st, bool keep_pidfd) {
  char name[12];
  format_pid(pid, name);
  for (int attempt = 0;; ++attempt) {
    UniqueFd dir(open_dir_at(root_fd_, name));
    UniqueFd stat_fd;
    if (dir.valid()) stat_fd.reset(::openat(dir.get(), "stat", O_RDONLY | O_CLOEXEC));
    int err = !dir.valid() ? -dir.get() : (stat_fd.valid() ? 0 : errno);
    if (err != 0) {
      // Our own cached descriptors must never starve a query: drop them all.
      if (shortage(err) && attempt == 0) {
        cache_.clear();
        continue;
      }
      kern_return_t kr = classify_errno(err);
      return kr == kIoError ? kGone : kr;
    }
    uint64_t inode = 0;
    UniqueFd pidfd;
    if (real_procfs_) {
      pidfd.reset(open_pidfd(pid, &inode));
      if (!pidfd.valid()) return kGone;  // also a thread id that leads no process
    }
    // Read after the inode: a descriptor still readable now held the pid
    // when the inode was taken, so both name one process.
    char buf[kStatBuf];
    kern_return_t kr = parse_stat_bytes(pread_record(stat_fd.get(), buf, sizeof buf), buf, st);
    if (kr != kSuccess) return kr;
    if (stat_is_exited(*st)) return kGone;
    if (expect != nullptr && (expect->inode != inode || expect->start_ticks != st->starttime))
      return kGone;
    if (check_leader) {
      char sbuf[kStatusBuf];
      ssize_t n = read_file_at(dir.get(), "status", sbuf, sizeof sbuf);
      if (n < 0) return classify_errno(static_cast<int>(-n));
      StatusFields s;
      if (!parse_status(std::string_view(sbuf, static_cast<size_t>(n)), &s) || !s.has_tgid)
        return kIoError;
      if (s.tgid != pid) return kGone;
    }
    // io may be closed to us (another user's process): queries needing it fail.
    int io_fd = ::openat(dir.get(), "io", O_RDONLY | O_CLOEXEC);
    uint64_t now = now_ns();
    TaskIdentity id{pid, inode, st->starttime};
    Pin p = cache_.insert(id, (st->flags & kPfKthread) != 0, stat_fd.release(), io_fd,
                          pass_.load(std::memory_order_relaxed), now);
    if (!p) return kNoMemory;
    if (keep_pidfd && pidfd.valid()) cache_.attach_pidfd(p.get(), pidfd.release());
    {
      std::lock_guard<std::mutex> lock(cache_.mutex());
      p->stat = *st;
      p->stat_ns = now;
      p->stat_uses = 0;
    }
    *pin = std::move(p);
    return kSuccess;
  }
}

kern_return_t LinuxHost::refresh(CachedTask* t, uint8_t uses, StatFields* st) {
  const uint64_t start = now_ns();
  char buf[kStatBuf];
  ssize_t n = pread_record(t->stat_fd, buf, sizeof buf);
  kern_return_t kr = parse_stat_bytes(n, buf, st);
  // A fixture's files are not bound to a process: a new start time is a new one.
  if (kr == kSuccess && st->starttime != t->id.start_ticks) kr = kGone;
  if (kr != kSuccess) {
    if (kr == kGone) cache_.evict(t);
    return kr;
  }
  std::lock_guard<std::mutex> lock(cache_.mutex());
  t->stat = *st;
  t->stat_ns = start;
  t->stat_uses = uses;
  if (t->counters_pending && start > t->counters_ns) {
    t->counters_pending = false;
    t->counter_uses = kUsePower | kUseWait;
  }
  return kSuccess;
}

kern_return_t LinuxHost::stat_for(CachedTask* t, uint8_t use, StatFields* st) {
  const uint64_t now = now_ns();
  {
    std::lock_guard<std::mutex> lock(cache_.mutex());
    if ((t->stat_uses & use) && now - t->stat_ns < kSampleNs) {
      t->stat_uses = static_cast<uint8_t>(t->stat_uses & ~use);
      *st = t->stat;
      return kSuccess;
    }
  }
  return refresh(t, 0, st);
}

kern_return_t LinuxHost::entry_for(const TaskIdentity& id, Pin* pin) {
  Pin p = cache_.find(id.pid, now_ns());
  if (p && p->id.inode == id.inode && p->id.start_ticks == id.start_ticks) {
    *pin = std::move(p);
    return kSuccess;
  }
  if (p) {
    // Another process's entry: if it is still alive, the pid is not ours.
    StatFields st;
    kern_return_t kr = refresh(p.get(), 0, &st);
    if (kr == kSuccess) return kGone;
    if (kr != kGone) return kr;
    p.reset();
  }
  StatFields st;
  return open_entry(id.pid, /*check_leader=*/false, &id, pin, &st);
}

kern_return_t LinuxHost::reopen_dir(CachedTask* t, int* dirfd, StatFields* st) {
  char name[12];
  format_pid(t->id.pid, name);
  UniqueFd dir(open_dir_at(root_fd_, name));
  if (!dir.valid()) return classify_errno(-dir.get()) == kNoMemory ? kNoMemory : kGone;
  // Opened while the entry's process still held the pid?
  StatFields own;
  kern_return_t kr = refresh(t, 0, st != nullptr ? st : &own);
  if (kr != kSuccess) return kr;
  *dirfd = dir.release();
  return kSuccess;
}

// --- tasks ----------------------------------------------------------------------

kern_return_t LinuxHost::task_for_pid(int32_t pid, port_t* task) {
  if (task == nullptr || pid < 0) return kInvalidArgument;
  TaskIdentity id;
  if (pid != 0) {
    StatFields st;
    Pin p = cache_.find(pid, now_ns());
    // Cached entries are leaders: the listing and this call only make those.
    bool running = false;
    if (p) {
      const int pidfd = cache_.pidfd(p.get());
      if (pidfd >= 0) {
        // The pidfd names the entry's process; that it still runs is all a
        // new handle needs.
        const PidfdState state = pidfd_state(pidfd);
        running = state == PidfdState::kRunning;
        if (state == PidfdState::kReaped) cache_.evict(p.get());
      } else if (refresh(p.get(), 0, &st) == kSuccess && !stat_is_exited(st)) {
        running = true;
        uint64_t inode = 0;
        int fd = real_procfs_ ? open_pidfd(pid, &inode) : -1;
        if (fd >= 0 && inode == p->id.inode) {
          cache_.attach_pidfd(p.get(), fd);
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
    }
    if (!running) {
      p.reset();
      kern_return_t kr = open_entry(pid, /*check_leader=*/true, nullptr, &p, &st,
                                    /*keep_pidfd=*/true);
      if (kr != kSuccess) return kr;
    }
    id = p->id;
  }
  port_t h = tasks_.insert(id, /*own=*/true);
  if (h == kNullPort) return kNoMemory;
  *task = h;
  return kSuccess;
}

kern_return_t LinuxHost::pid_for_task(port_t task, int32_t* pid) {
  if (pid == nullptr) return kInvalidArgument;
  TaskIdentity id;
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;
  if (id.pid != 0) {
    Pin p;
    kern_return_t kr = entry_for(id, &p);
    StatFields st;
    // Always a read: it is what shows the process is still there. The
    // reading then serves the rest of this sample.
    if (kr == kSuccess) kr = refresh(p.get(), kSampleUses, &st);
    if (kr == kSuccess && stat_is_exited(st)) kr = kGone;
    if (kr != kSuccess) return kr == kDenied || kr == kNoMemory ? kr : kGone;
  }
  *pid = id.pid;
  return kSuccess;
}

kern_return_t LinuxHost::fallback_counters(int dirfd, TaskstatsCounters* c) {
  fallback_used_.store(true, std::memory_order_relaxed);
  char buf[kStatusBuf];
  ssize_t n = read_file_at(dirfd, "status", buf, sizeof buf);
  if (n < 0) return classify_errno(static_cast<int>(-n));
  StatusFields s;
  if (!parse_status(std::string_view(buf, static_cast<size_t>(n)), &s) || !s.has_voluntary)
    return kIoError;
  n = read_file_at(dirfd, "schedstat", buf, kSmallBuf);
  if (n < 0) return classify_errno(static_cast<int>(-n));
  uint64_t wait = 0;
  if (!parse_schedstat_wait(std::string_view(buf, static_cast<size_t>(n)), &wait)) return kIoError;
  c->nvcsw = s.voluntary_ctxt_switches;
  c->cpu_delay_total = wait;
  return kSuccess;
}

kern_return_t LinuxHost::counters_for(CachedTask* t, uint8_t use, TaskstatsCounters* c,
                                     StatFields* st, bool* have_st) {
  const uint64_t now = now_ns();
  bool pending = false;
  auto take_locked = [&] {
    if (!(t->counter_uses & use) || t->counters_pending || now - t->counters_ns >= kPassNs)
      return false;
    t->counter_uses = static_cast<uint8_t>(t->counter_uses & ~use);
    *c = t->counters;
    return true;
  };
  {
    std::lock_guard<std::mutex> lock(cache_.mutex());
    if (take_locked()) return kSuccess;
    pending = t->counters_pending;
  }
  StatFields proof;
  if (pending) {
    // A listing's reply waits for a read after it; this one is also the
    // caller's stat reading.
    kern_return_t kr = refresh(t, 0, &proof);
    if (kr != kSuccess) return kr;
    if (st != nullptr) {
      *st = proof;
      *have_st = true;
    }
    std::lock_guard<std::mutex> lock(cache_.mutex());
    if (take_locked()) return kSuccess;
  }
  if (real_procfs_) {
    int32_t pid = t->id.pid;
    int err = 0;
    taskstats_.query(&pid, 1, c, &err);
    if (err == 0) {
      // Asked by pid: the reply is this process's only if it still holds
      // the pid after it. That read is fresh stat data as well.
      if (refresh(t, 0, &proof) != kSuccess) return kGone;
      if (st != nullptr) {
        *st = proof;
        *have_st = true;
      }
      return kSuccess;
    }
    if (err == ESRCH) return kGone;
    if (err != EPERM) return kIoError;
  }
  // Without taskstats: the main thread's counters.
  int raw = -1;
  kern_return_t kr = reopen_dir(t, &raw, &proof);
  if (kr != kSuccess) return kr;
  UniqueFd dir(raw);
  if (st != nullptr) {
    *st = proof;
    *have_st = true;
  }
  return fallback_counters(dir.get(), c);
}

kern_return_t LinuxHost::wait_counters(CachedTask* t, port_t task, TaskstatsCounters* c,
                                      bool* served) {
  *served = false;
  const uint64_t now = now_ns();
  {
    std::lock_guard<std::mutex> lock(cache_.mutex());
    if (t->sample_port != task || now - t->sample_ns >= kSampleNs) return kSuccess;
    t->sample_port = kNullPort;
    *c = t->sample_counters;
  }
  // io is the cheaper file; a fixture's files prove nothing, stat does there.
  if (real_procfs_ && t->io_fd >= 0) {
    char buf[kSmallBuf];
    ssize_t n = pread_record(t->io_fd, buf, sizeof buf);
    if (n == -ESRCH) {
      cache_.evict(t);
      return kGone;
    }
    if (n >= 0) {
      *served = true;
      return kSuccess;
    }
  }
  StatFields st;
  kern_return_t kr = refresh(t, 0, &st);
  if (kr != kSuccess) return kr;
  *served = true;
  return kSuccess;
}

void LinuxHost::fill_power(uint64_t utime, uint64_t stime, uint64_t nvcsw, uint64_t gpu_ns,
                           TaskPowerInfoV2* p) const {
  std::memset(p, 0, sizeof *p);
  p->cpu_energy.total_user = ticks_to_ns(utime, hz_);
  p->cpu_energy.total_system = ticks_to_ns(stime, hz_);
  p->cpu_energy.task_interrupt_wakeups = nvcsw;
  p->gpu_energy.task_gpu_utilisation = gpu_ns;
  if (equal_capacity_)
    p->task_ptime = saturating_add(p->cpu_energy.total_user, p->cpu_energy.total_system);
}

kern_return_t LinuxHost::task_info(port_t task, int flavor, void* info, uint32_t* count) {
  if (info == nullptr || count == nullptr) return kInvalidArgument;
  if (flavor == kTaskPowerInfoV2) {
    if (*count < kTaskPowerInfoV2Count) return kInvalidArgument;
  } else if (flavor == kTaskWaitStateInfo) {
    if (*count < kTaskWaitStateInfoCount) return kInvalidArgument;
  } else {
    return kInvalidArgument;
  }
  TaskIdentity id;
  bool own = false;
  if (!tasks_.lookup(task, &id, &own)) return kInvalidArgument;
  const bool power = flavor == kTaskPowerInfoV2;
  const uint8_t use = power ? kUsePower : kUseWait;

  uint64_t utime = 0, stime = 0, gpu = 0;
  TaskstatsCounters c;
  if (id.pid == 0) {
    KernelSums sums;
    kern_return_t kr = kernel_for(use, /*want_io=*/false, &sums);
    if (kr != kSuccess) return kr;
    utime = sums.utime;
    stime = sums.stime;
    c = sums.counters;
  } else {
    Pin p;
    kern_return_t kr = entry_for(id, &p);
    StatFields st;
    bool have_st = false;
    bool served = false;
    if (kr == kSuccess && !power && own) kr = wait_counters(p.get(), task, &c, &served);
    if (kr == kSuccess && !served)
      kr = counters_for(p.get(), use, &c, power ? &st : nullptr, &have_st);
    if (kr == kSuccess && power && !have_st) kr = stat_for(p.get(), kUsePower, &st);
    if (kr == kSuccess && power && stat_is_exited(st)) kr = kGone;
    if (kr != kSuccess) return kr;
    if (power && own) {
      std::lock_guard<std::mutex> lock(cache_.mutex());
      p->sample_port = task;
      p->sample_counters = c;
      p->sample_ns = now_ns();
    }
    utime = st.utime;
    stime = st.stime;
    if (power && dri_present_.load(std::memory_order_relaxed)) {
      int raw = -1;
      if (reopen_dir(p.get(), &raw) == kSuccess) {
        UniqueFd dir(raw);
        gpu = drm_engine_ns(dir.get());
      }
    }
  }

  if (power) {
    TaskPowerInfoV2 pw;
    fill_power(utime, stime, c.nvcsw, gpu, &pw);
    std::memcpy(info, &pw, sizeof pw);
    *count = kTaskPowerInfoV2Count;
  } else {
    TaskWaitStateInfo w;
    std::memset(&w, 0, sizeof w);
    w.total_wait_state_time = c.cpu_delay_total;
    std::memcpy(info, &w, sizeof w);
    *count = kTaskWaitStateInfoCount;
  }
  return kSuccess;
}

void LinuxHost::port_deallocate(port_t port) {
  TaskIdentity id;
  if (!tasks_.release(port, &id) || id.pid == 0) return;
  // What the handle's power query left must not outlive the handle.
  Pin p = cache_.find(id.pid, now_ns());
  if (!p) return;
  std::lock_guard<std::mutex> lock(cache_.mutex());
  if (p->sample_port == port) p->sample_port = kNullPort;
}

const char* LinuxHost::error_string(kern_return_t code) { return error_text(code); }

// --- pid 0 ------------------------------------------------------------------------

kern_return_t LinuxHost::kernel_for(uint8_t use, bool want_io, KernelSums* sums) {
  const uint64_t now = now_ns();
  uint64_t pass = 0;
  bool served = false;
  {
    std::lock_guard<std::mutex> lock(kernel_mu_);
    if ((kernel_uses_ & use) && now - kernel_ns_ < kSampleNs) {
      kernel_uses_ = static_cast<uint8_t>(kernel_uses_ & ~use);
      *sums = kernel_;
      if (!want_io) return kSuccess;
      served = true;
      pass = listed_pass_;
    } else if (listed_pass_ != 0 && now - listed_ns_ < kPassNs &&
               cache_.clears() == listed_clears_) {
      pass = listed_pass_;
    }
  }
  const bool want_counters = use != kUseRusage;
  if (pass == 0) {
    if (!served) return kernel_scan(want_counters, want_io, sums);
    KernelSums io;
    kern_return_t kr = kernel_scan(/*want_counters=*/false, /*want_io=*/true, &io);
    sums->io = io.io;
    return kr;
  }
  if (served) {  // the rest came from this sample's reading
    KernelSums io;
    kernel_from_listing(pass, /*want_stat=*/false, /*want_counters=*/false, true, &io);
    sums->io = io.io;
    return kSuccess;
  }
  KernelSums fresh;
  kernel_from_listing(pass, /*want_stat=*/true, want_counters, want_io, &fresh);
  *sums = fresh;
  std::lock_guard<std::mutex> lock(kernel_mu_);
  kernel_ = fresh;
  kernel_ns_ = now;
  const uint8_t uses = want_counters ? kUsePower | kUseWait | kUseRusage : kUseRusage;
  kernel_uses_ = static_cast<uint8_t>(uses & ~use);
  return kSuccess;
}

void LinuxHost::kernel_from_listing(uint64_t pass, bool want_stat, bool want_counters,
                                    bool want_io, KernelSums* sums) {
  std::vector<Pin> pins;
  pins.reserve(cache_.size());
  cache_.pin_kthreads(pass, &pins);
  std::vector<int32_t> late;
  for (const Pin& p : pins) {
    if (want_stat) {
      StatFields st;
      if (refresh(p.get(), 0, &st) != kSuccess) continue;  // ended since the listing
      sums->utime = saturating_add(sums->utime, st.utime);
      sums->stime = saturating_add(sums->stime, st.stime);
      sums->majflt = saturating_add(sums->majflt, st.majflt);
    }
    if (want_counters) {
      std::lock_guard<std::mutex> lock(cache_.mutex());
      if (!p->counters_pending && (p->counter_uses & kUseWait)) {
        sums->counters.nvcsw = saturating_add(sums->counters.nvcsw, p->counters.nvcsw);
        sums->counters.cpu_delay_total =
            saturating_add(sums->counters.cpu_delay_total, p->counters.cpu_delay_total);
      } else {
        late.push_back(p->id.pid);
      }
    }
    if (want_io && p->io_fd >= 0) {
      char buf[kSmallBuf];
      IoFields io;
      ssize_t n = pread_record(p->io_fd, buf, sizeof buf);
      if (n > 0 && parse_io(std::string_view(buf, static_cast<size_t>(n)), &io)) {
        sums->io.read_bytes = saturating_add(sums->io.read_bytes, io.read_bytes);
        sums->io.write_bytes = saturating_add(sums->io.write_bytes, io.write_bytes);
      }
    }
  }
  add_counters(late.data(), late.size(), sums);
}

void LinuxHost::add_counters(const int32_t* pids, size_t n, KernelSums* sums) {
  if (n == 0) return;
  std::vector<TaskstatsCounters> c(n);
  std::vector<int> err(n, EPERM);
  if (real_procfs_ && !taskstats_.denied()) taskstats_.query(pids, n, c.data(), err.data());
  for (size_t i = 0; i < n; ++i) {
    if (err[i] == EPERM) {
      // Refused: count the main threads instead.
      char name[12];
      format_pid(pids[i], name);
      UniqueFd dir(open_dir_at(root_fd_, name));
      if (!dir.valid() || fallback_counters(dir.get(), &c[i]) != kSuccess) continue;
    } else if (err[i] != 0) {
      continue;  // a kernel thread that has just ended
    }
    sums->counters.nvcsw = saturating_add(sums->counters.nvcsw, c[i].nvcsw);
    sums->counters.cpu_delay_total =
        saturating_add(sums->counters.cpu_delay_total, c[i].cpu_delay_total);
  }
}

kern_return_t LinuxHost::kernel_scan(bool want_counters, bool want_io, KernelSums* sums) {
  std::vector<int32_t> kthreads;
  kern_return_t kr = for_each_pid(root_fd_, [&](int32_t pid) {
    char name[12];
    format_pid(pid, name);
    UniqueFd dir(open_dir_at(root_fd_, name));
    if (!dir.valid()) return;
    StatFields st;
    if (read_stat(dir.get(), &st) != kSuccess || !(st.flags & kPfKthread)) return;
    sums->utime = saturating_add(sums->utime, st.utime);
    sums->stime = saturating_add(sums->stime, st.stime);
    sums->majflt = saturating_add(sums->majflt, st.majflt);
    if (want_io) {
      char buf[kSmallBuf];
      ssize_t n = read_file_at(dir.get(), "io", buf, sizeof buf);
      IoFields io;
      if (n > 0 && parse_io(std::string_view(buf, static_cast<size_t>(n)), &io)) {
        sums->io.read_bytes = saturating_add(sums->io.read_bytes, io.read_bytes);
        sums->io.write_bytes = saturating_add(sums->io.write_bytes, io.write_bytes);
      }
    }
    if (!want_counters) return;
    if (real_procfs_ && !taskstats_.denied()) {
      kthreads.push_back(pid);
      return;
    }
    TaskstatsCounters c;
    if (fallback_counters(dir.get(), &c) == kSuccess) {
      sums->counters.nvcsw = saturating_add(sums->counters.nvcsw, c.nvcsw);
      sums->counters.cpu_delay_total =
          saturating_add(sums->counters.cpu_delay_total, c.cpu_delay_total);
    }
  });
  if (kr != kSuccess) return kr;
  add_counters(kthreads.data(), kthreads.size(), sums);
  return kSuccess;
}

// --- process information ------------------------------------------------------------

int LinuxHost::proc_pidpath(int32_t pid, char* buf, uint32_t size) {
  if (pid <= 0 || buf == nullptr || size < 2) return -1;
  Pin p = cache_.find(pid, now_ns());
  StatFields st;
  if (p && stat_for(p.get(), kUsePath, &st) != kSuccess) p.reset();
  if (!p && open_entry(pid, /*check_leader=*/false, nullptr, &p, &st) != kSuccess) return -1;
  if (p->kthread || stat_is_exited(st)) return -1;

  // The path changes only with a new program image, which changes the
  // layout fields of stat (randomised on every exec) or the command name.
  const ImageSig sig = image_sig(st);
  const bool cacheable = sig.known() && st.state != 'Z';
  if (cacheable) {
    std::lock_guard<std::mutex> lock(cache_.mutex());
    const ImageSig cached{{p->path_sig[0], p->path_sig[1], p->path_sig[2], p->path_sig[3]}};
    if (p->has_path && cached == sig) {
      if (p->path.size() + 1 > size) return -1;
      std::memcpy(buf, p->path.data(), p->path.size());
      buf[p->path.size()] = '\0';
      return static_cast<int>(p->path.size());
    }
  }
  int raw = -1;
  if (reopen_dir(p.get(), &raw) != kSuccess) return -1;
  UniqueFd dir(raw);
  int n = read_exe(dir.get(), pid, &st, buf, size);
  if (n <= 0) return -1;
  // Keep the path only if no exec came between the reading and the link.
  StatFields after;
  if (refresh(p.get(), 0, &after) != kSuccess) return -1;
  if (cacheable && image_sig(after) == sig) {
    std::lock_guard<std::mutex> lock(cache_.mutex());
    try {
      p->path.assign(buf, static_cast<size_t>(n));
      std::memcpy(p->path_sig, sig.v, sizeof sig.v);
      p->has_path = true;
    } catch (const std::bad_alloc&) {
      p->has_path = false;
    }
  }
  return n;
}

int LinuxHost::proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) {
  if (flavor != kRusageInfoV3 || info == nullptr || pid < 0) return -1;
  uint64_t utime = 0, stime = 0, majflt = 0, start_ns = 0;
  IoFields io;
  if (pid == 0) {
    KernelSums sums;
    if (kernel_for(kUseRusage, /*want_io=*/true, &sums) != kSuccess) return -1;
    utime = sums.utime;
    stime = sums.stime;
    majflt = sums.majflt;
    io = sums.io;
  } else {
    Pin p = cache_.find(pid, now_ns());
    StatFields st;
    if (p && stat_for(p.get(), kUseRusage, &st) != kSuccess) p.reset();
    if (!p && open_entry(pid, /*check_leader=*/false, nullptr, &p, &st) != kSuccess) return -1;
    if (p->io_fd < 0) return -1;
    char buf[kSmallBuf];
    // Read through the entry: the same process as the stat reading.
    ssize_t n = pread_record(p->io_fd, buf, sizeof buf);
    if (n == -ESRCH) cache_.evict(p.get());
    if (n <= 0 || !parse_io(std::string_view(buf, static_cast<size_t>(n)), &io)) return -1;
    utime = st.utime;
    stime = st.stime;
    majflt = st.majflt;
    start_ns = ticks_to_ns(st.starttime, hz_);
  }
  std::memset(info, 0, sizeof *info);
  info->ri_user_time = ticks_to_ns(utime, hz_);
  info->ri_system_time = ticks_to_ns(stime, hz_);
  info->ri_pageins = majflt;
  info->ri_proc_start_abstime = start_ns;
  info->ri_diskio_bytesread = io.read_bytes;
  info->ri_diskio_byteswritten = io.write_bytes;
  info->ri_cpu_time_qos_default = saturating_add(info->ri_user_time, info->ri_system_time);
  return 0;
}

uint32_t LinuxHost::geteuid() { return static_cast<uint32_t>(::geteuid()); }

// --- processor sets --------------------------------------------------------------

port_t LinuxHost::host_self() { return kHostPort; }

kern_return_t LinuxHost::host_processor_sets(port_t host, const port_t** names, uint32_t* count) {
  static constexpr port_t kNames[1] = {kProcessorSetName};
  if (host != kHostPort || names == nullptr || count == nullptr) return kInvalidArgument;
  *names = kNames;
  *count = 1;
  return kSuccess;
}

kern_return_t LinuxHost::host_processor_set_priv(port_t host, port_t name, port_t* priv) {
  if (host != kHostPort || name != kProcessorSetName || priv == nullptr) return kInvalidArgument;
  *priv = kProcessorSetPriv;
  return kSuccess;
}

kern_return_t LinuxHost::processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) {
  if (pset != kProcessorSetPriv || tasks == nullptr || count == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> list_lock(list_mu_);
  const uint64_t pass = pass_.fetch_add(1, std::memory_order_relaxed) + 1;
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) cache_.set_budget(lim.rlim_cur / 4);
  if (real_procfs_) dri_present_ = ::access("/dev/dri", F_OK) == 0;

  auto fail = [&](kern_return_t kr) {
    for (port_t h : list_handles_) tasks_.release(h);
    list_handles_.clear();
    list_pins_.clear();
    return kr;
  };
  try {
    list_pids_.clear();
    list_inos_.clear();
    list_handles_.clear();
    list_pins_.clear();
    {
      int fd = open_dir_at(root_fd_, ".");
      if (fd < 0) return classify_errno(-fd);
      DIR* d = fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        return kNoMemory;
      }
      while (dirent* e = readdir(d)) {
        int32_t pid = parse_pid_name(e->d_name);
        if (pid <= 0) continue;
        list_pids_.push_back(pid);
        list_inos_.push_back(e->d_ino);
      }
      closedir(d);
    }

    port_t kernel = tasks_.insert(TaskIdentity{});
    if (kernel == kNullPort) return fail(kNoMemory);
    list_handles_.push_back(kernel);
    const uint64_t clears = cache_.clears();
    bool kthreads_cached = true;
    for (size_t i = 0; i < list_pids_.size(); ++i) {
      const int32_t pid = list_pids_[i];
      const uint64_t ino = list_inos_[i];
      Pin p = cache_.find(pid, now_ns());
      // A cached entry holds a file of its /proc/<pid> open, which keeps that
      // directory's inode: the same inode in the listing is the same process,
      // known without a read. A new process on the pid has a new directory.
      bool same = false;
      if (p) {
        std::lock_guard<std::mutex> lock(cache_.mutex());
        same = p->dir_ino != 0 && p->dir_ino == ino;
      }
      StatFields st;
      if (p && !same && refresh(p.get(), 0, &st) != kSuccess) p.reset();
      if (!p && open_entry(pid, /*check_leader=*/false, nullptr, &p, &st) != kSuccess) continue;
      bool exited, cached;
      {
        std::lock_guard<std::mutex> lock(cache_.mutex());
        p->seen_pass = pass;
        p->dir_ino = ino;
        exited = stat_is_exited(p->stat);
        cached = p->linked;
      }
      const TaskIdentity id = p->id;
      const bool kthread = p->kthread;
      // Counters for every cached process, kernel threads included; an entry
      // over the budget gives its descriptors back at once.
      if (cached) list_pins_.push_back(std::move(p));
      p.reset();
      kthreads_cached = kthreads_cached && (cached || !kthread);
      if (kthread || exited) continue;
      port_t h = tasks_.insert(id);
      if (h == kNullPort) return fail(kNoMemory);
      list_handles_.push_back(h);
    }

    // Counters in as few system calls as the socket allows. Each reply is
    // held until a stat read after it shows the process kept its pid.
    if (real_procfs_ && !taskstats_.denied()) {
      batch_pids_.clear();
      for (const Pin& p : list_pins_) batch_pids_.push_back(p->id.pid);
      batch_counters_.resize(batch_pids_.size());
      batch_err_.assign(batch_pids_.size(), ESRCH);
      taskstats_.query(batch_pids_.data(), batch_pids_.size(), batch_counters_.data(),
                       batch_err_.data());
      const uint64_t reply_ns = now_ns();
      std::lock_guard<std::mutex> lock(cache_.mutex());
      for (size_t i = 0; i < list_pins_.size(); ++i) {
        CachedTask* t = list_pins_[i].get();
        t->counter_uses = 0;
        t->counters_pending = batch_err_[i] == 0;
        if (batch_err_[i] == 0) {
          t->counters = batch_counters_[i];
          t->counters_ns = reply_ns;
        }
      }
    }
    list_pins_.clear();
    {
      std::lock_guard<std::mutex> lock(kernel_mu_);
      listed_pass_ = kthreads_cached && cache_.clears() == clears ? pass : 0;
      listed_clears_ = clears;
      listed_ns_ = now_ns();
      kernel_uses_ = 0;
    }
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  cache_.sweep(pass);
  auto* list = static_cast<port_t*>(std::malloc(list_handles_.size() * sizeof(port_t)));
  if (list == nullptr) return fail(kNoMemory);
  std::memcpy(list, list_handles_.data(), list_handles_.size() * sizeof(port_t));
  *tasks = list;
  *count = static_cast<uint32_t>(list_handles_.size());
  list_handles_.clear();
  return kSuccess;
}

void LinuxHost::vm_deallocate(void* addr, size_t) { std::free(addr); }

// --- clock, dispatch, diagnostics ---------------------------------------------------

uint64_t LinuxHost::absolute_time() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return ns == 0 ? 1 : ns;
}

std::unique_ptr<Queue> LinuxHost::queue_create(const char* label) {
  return make_serial_queue(label);
}

std::unique_ptr<Semaphore> LinuxHost::semaphore_create(long value) {
  return make_posix_semaphore(value);
}

NetStats* LinuxHost::netstats() { return linux_netstats(); }

void LinuxHost::write_diagnostic(const char* text, size_t len) {
  while (::write(STDERR_FILENO, text, len) < 0 && errno == EINTR) {
  }
}

}  // namespace tavo::host::linux_backend
