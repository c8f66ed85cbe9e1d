#include "host/linux/linux_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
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

struct LinuxHost::KernelSums {
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t majflt = 0;
  TaskstatsCounters counters;
  IoFields io;
};

namespace {

constexpr size_t kStatBuf = 2048;    // a stat line with a 64-byte name is ~350 bytes
constexpr size_t kStatusBuf = 8192;  // status grows with the CPU and node lists
constexpr size_t kSmallBuf = 512;    // io, schedstat
constexpr std::string_view kDeleted = " (deleted)";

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

}  // namespace

LinuxHost::LinuxHost(const char* proc_root) : root_(proc_root) {
  root_fd_ = ::open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct statfs fs;
  real_procfs_ = root_fd_ >= 0 && fstatfs(root_fd_, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
  long hz = sysconf(_SC_CLK_TCK);
  hz_ = hz > 0 ? static_cast<uint64_t>(hz) : 100;
  equal_capacity_ = cpus_have_equal_capacity("/sys/devices/system/cpu");
  dri_present_ = real_procfs_ && ::access("/dev/dri", F_OK) == 0;
}

LinuxHost::~LinuxHost() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// --- identity ---------------------------------------------------------------

kern_return_t LinuxHost::read_stat(int dirfd, StatFields* st) {
  char buf[kStatBuf];
  ssize_t n = read_file_at(dirfd, "stat", buf, sizeof buf);
  if (n < 0) return classify_errno(static_cast<int>(-n));
  if (!parse_stat(std::string_view(buf, static_cast<size_t>(n)), st)) return kIoError;
  return kSuccess;
}

kern_return_t LinuxHost::identify(int32_t pid, bool check_leader, TaskIdentity* id, bool* kthread) {
  char name[12];
  format_pid(pid, name);
  UniqueFd dir(open_dir_at(root_fd_, name));
  if (!dir.valid()) return classify_errno(-dir.get());
  uint64_t inode = 0;
  if (real_procfs_) {
    int64_t ino = pidfs_inode(pid);
    if (ino < 0) return kGone;  // also a thread id that leads no process
    inode = static_cast<uint64_t>(ino);
  }
  // Read after the inode: a directory still readable now held the pid when
  // the inode was taken, so both name one process.
  StatFields st;
  kern_return_t kr = read_stat(dir.get(), &st);
  if (kr != kSuccess) return kr;
  if (stat_is_exited(st)) return kGone;
  if (check_leader) {
    char buf[kStatusBuf];
    ssize_t n = read_file_at(dir.get(), "status", buf, sizeof buf);
    if (n < 0) return classify_errno(static_cast<int>(-n));
    StatusFields s;
    if (!parse_status(std::string_view(buf, static_cast<size_t>(n)), &s) || !s.has_tgid)
      return kIoError;
    if (s.tgid != pid) return kGone;
  }
  id->pid = pid;
  id->inode = inode;
  id->start_ticks = st.starttime;
  if (kthread) *kthread = (st.flags & kPfKthread) != 0;
  return kSuccess;
}

kern_return_t LinuxHost::open_task(const TaskIdentity& id, int* dirfd, StatFields* st) {
  char name[12];
  format_pid(id.pid, name);
  UniqueFd dir(open_dir_at(root_fd_, name));
  if (!dir.valid()) {
    kern_return_t kr = classify_errno(-dir.get());
    return kr == kDenied ? kDenied : (kr == kNoMemory ? kNoMemory : kGone);
  }
  if (real_procfs_) {
    int64_t ino = pidfs_inode(id.pid);
    if (ino < 0 || static_cast<uint64_t>(ino) != id.inode) return kGone;
  }
  kern_return_t kr = read_stat(dir.get(), st);
  if (kr != kSuccess) return kr;
  if (st->starttime != id.start_ticks || stat_is_exited(*st)) return kGone;
  *dirfd = dir.release();
  return kSuccess;
}

// --- tasks ----------------------------------------------------------------------

kern_return_t LinuxHost::task_for_pid(int32_t pid, port_t* task) {
  if (task == nullptr || pid < 0) return kInvalidArgument;
  TaskIdentity id;
  if (pid != 0) {
    kern_return_t kr = identify(pid, /*check_leader=*/true, &id, nullptr);
    if (kr != kSuccess) return kr;
  }
  port_t h = tasks_.insert(id);
  if (h == kNullPort) return kNoMemory;
  *task = h;
  return kSuccess;
}

kern_return_t LinuxHost::pid_for_task(port_t task, int32_t* pid) {
  if (pid == nullptr) return kInvalidArgument;
  TaskIdentity id;
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;
  if (id.pid != 0) {
    int dirfd = -1;
    StatFields st;
    kern_return_t kr = open_task(id, &dirfd, &st);
    if (kr != kSuccess) return kr == kDenied || kr == kNoMemory ? kr : kGone;
    ::close(dirfd);
  }
  *pid = id.pid;
  return kSuccess;
}

kern_return_t LinuxHost::task_counters(int32_t pid, int dirfd, TaskstatsCounters* c) {
  if (real_procfs_) {
    int err = 0;
    taskstats_.query(&pid, 1, c, &err);
    if (err == 0) {
      // The reply was asked by pid: it is this process's only if the
      // process still holds the pid after it.
      return dirfd_alive(dirfd) ? kSuccess : kGone;
    }
    if (err == ESRCH) return kGone;
    if (err != EPERM) return kIoError;
  }
  // Without taskstats: the main thread's counters.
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
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;

  uint64_t utime = 0, stime = 0, gpu = 0;
  TaskstatsCounters c;
  if (id.pid == 0) {
    KernelSums sums;
    kern_return_t kr = kernel_sums(/*want_counters=*/true, /*want_io=*/false, &sums);
    if (kr != kSuccess) return kr;
    utime = sums.utime;
    stime = sums.stime;
    c = sums.counters;
  } else {
    int raw = -1;
    StatFields st;
    kern_return_t kr = open_task(id, &raw, &st);
    if (kr != kSuccess) return kr;
    UniqueFd dir(raw);
    kr = task_counters(id.pid, dir.get(), &c);
    if (kr != kSuccess) return kr;
    utime = st.utime;
    stime = st.stime;
    if (flavor == kTaskPowerInfoV2 && dri_present_) gpu = drm_engine_ns(dir.get());
  }

  if (flavor == kTaskPowerInfoV2) {
    TaskPowerInfoV2 p;
    fill_power(utime, stime, c.nvcsw, gpu, &p);
    std::memcpy(info, &p, sizeof p);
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

void LinuxHost::port_deallocate(port_t port) { tasks_.release(port); }

const char* LinuxHost::error_string(kern_return_t code) { return error_text(code); }

// --- pid 0 ------------------------------------------------------------------------

kern_return_t LinuxHost::kernel_sums(bool want_counters, bool want_io, KernelSums* sums) {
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
    if (want_counters) {
      if (real_procfs_ && !taskstats_.denied()) {
        kthreads.push_back(pid);
      } else {
        TaskstatsCounters c;
        if (task_counters(pid, dir.get(), &c) == kSuccess) {
          sums->counters.nvcsw = saturating_add(sums->counters.nvcsw, c.nvcsw);
          sums->counters.cpu_delay_total =
              saturating_add(sums->counters.cpu_delay_total, c.cpu_delay_total);
        }
      }
    }
  });
  if (kr != kSuccess) return kr;
  if (!kthreads.empty()) {
    std::vector<TaskstatsCounters> c(kthreads.size());
    std::vector<int> err(kthreads.size());
    taskstats_.query(kthreads.data(), kthreads.size(), c.data(), err.data());
    for (size_t i = 0; i < kthreads.size(); ++i) {
      if (err[i] == EPERM) {
        // Refused after all: count the main threads instead.
        char name[12];
        format_pid(kthreads[i], name);
        UniqueFd dir(open_dir_at(root_fd_, name));
        if (!dir.valid() || task_counters(kthreads[i], dir.get(), &c[i]) != kSuccess) continue;
      } else if (err[i] != 0) {
        continue;  // a kernel thread that has just ended
      }
      sums->counters.nvcsw = saturating_add(sums->counters.nvcsw, c[i].nvcsw);
      sums->counters.cpu_delay_total =
          saturating_add(sums->counters.cpu_delay_total, c[i].cpu_delay_total);
    }
  }
  return kSuccess;
}

// --- process information ------------------------------------------------------------

int LinuxHost::proc_pidpath(int32_t pid, char* buf, uint32_t size) {
  if (pid <= 0 || buf == nullptr || size < 2) return -1;
  char name[12];
  format_pid(pid, name);
  UniqueFd dir(open_dir_at(root_fd_, name));
  if (!dir.valid()) return -1;

  // The link to read: the process's own, or a live thread's when the leader
  // has exited and left its threads running.
  UniqueFd link_dir(::dup(dir.get()));
  if (!link_dir.valid()) return -1;
  ssize_t n = readlinkat(link_dir.get(), "exe", buf, size);
  if (n < 0) {
    StatFields st;
    if (errno != ENOENT || read_stat(dir.get(), &st) != kSuccess) return -1;
    if ((st.flags & kPfKthread) || stat_is_exited(st) || st.state != 'Z') return -1;
    UniqueFd task_dir(open_dir_at(dir.get(), "task"));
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
    // The kernel marks an unlinked executable; a file really named so keeps
    // its name.
    struct stat sb;
    if (fstatat(link_dir.get(), "exe", &sb, 0) == 0 && sb.st_nlink == 0)
      n -= static_cast<ssize_t>(kDeleted.size());
  }
  buf[n] = '\0';
  return static_cast<int>(n);
}

int LinuxHost::proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) {
  if (flavor != kRusageInfoV3 || info == nullptr || pid < 0) return -1;
  uint64_t utime = 0, stime = 0, majflt = 0, start_ns = 0;
  IoFields io;
  if (pid == 0) {
    KernelSums sums;
    if (kernel_sums(/*want_counters=*/false, /*want_io=*/true, &sums) != kSuccess) return -1;
    utime = sums.utime;
    stime = sums.stime;
    majflt = sums.majflt;
    io = sums.io;
  } else {
    char name[12];
    format_pid(pid, name);
    UniqueFd dir(open_dir_at(root_fd_, name));
    if (!dir.valid()) return -1;
    StatFields st;
    if (read_stat(dir.get(), &st) != kSuccess) return -1;
    char buf[kSmallBuf];
    ssize_t n = read_file_at(dir.get(), "io", buf, sizeof buf);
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
  std::vector<port_t> handles;
  auto fail = [&](kern_return_t kr) {
    for (port_t h : handles) tasks_.release(h);
    return kr;
  };
  try {
    handles.reserve(512);
    port_t kernel = tasks_.insert(TaskIdentity{});
    if (kernel == kNullPort) return kNoMemory;
    handles.push_back(kernel);
    kern_return_t kr = for_each_pid(root_fd_, [&](int32_t pid) {
      TaskIdentity id;
      bool kthread = false;
      // Ended since the listing, a zombie, or unreadable: not a task to sample.
      if (identify(pid, /*check_leader=*/false, &id, &kthread) != kSuccess || kthread) return;
      port_t h = tasks_.insert(id);
      if (h == kNullPort) throw std::bad_alloc();
      handles.push_back(h);
    });
    if (kr != kSuccess) return fail(kr);
  } catch (const std::bad_alloc&) {
    return fail(kNoMemory);
  }
  auto* list = static_cast<port_t*>(std::malloc(handles.size() * sizeof(port_t)));
  if (list == nullptr) return fail(kNoMemory);
  std::memcpy(list, handles.data(), handles.size() * sizeof(port_t));
  *tasks = list;
  *count = static_cast<uint32_t>(handles.size());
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
