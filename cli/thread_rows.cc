#include "thread_rows.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stop_signal.h"
#include "task_stat.h"

namespace tavo::cli {
namespace {

// The whole of a small /proc file, NUL-terminated; empty on failure.
std::string_view read_small(int dir_fd, const char* path, char (&buf)[4096]) {
  int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t len = 0;
  while (len < sizeof buf - 1) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  buf[len] = '\0';
  return {buf, len};
}

uint64_t growth(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// The counters of `now` above those of `before`, the fields a thread has.
tavo_task_sample thread_growth(const tavo_task_sample& now, const tavo_task_sample& before) {
  tavo_task_sample g = now;
  g.power.total_user = growth(now.power.total_user, before.power.total_user);
  g.power.total_system = growth(now.power.total_system, before.power.total_system);
  g.power.task_interrupt_wakeups =
      growth(now.power.task_interrupt_wakeups, before.power.task_interrupt_wakeups);
  g.wait_state.total_wait_state_time =
      growth(now.wait_state.total_wait_state_time, before.wait_state.total_wait_state_time);
  g.diskio_bytesread = growth(now.diskio_bytesread, before.diskio_bytesread);
  g.diskio_byteswritten = growth(now.diskio_byteswritten, before.diskio_byteswritten);
  g.pageins = growth(now.pageins, before.pageins);
  return g;
}

}  // namespace

ThreadRows::ThreadRows(const char* proc_root) {
  proc_fd_ = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  long hz = sysconf(_SC_CLK_TCK);
  tick_ns_ = hz > 0 ? 1000000000u / static_cast<uint64_t>(hz) : 10000000u;
}

ThreadRows::~ThreadRows() {
  if (proc_fd_ >= 0) close(proc_fd_);
}

bool ThreadRows::read_thread(int32_t pid, int32_t tid, uint64_t now_ns,
                             tavo_task_sample* rec) const {
  char path[64];
  char buf[4096];
  std::snprintf(path, sizeof path, "%d/task/%d/stat", static_cast<int>(pid), static_cast<int>(tid));
  TaskStat st;
  if (!parse_task_stat(read_small(proc_fd_, path, buf), &st)) return false;
  std::memset(rec, 0, sizeof *rec);
  rec->pid = tid;
  std::memcpy(rec->name, st.name, sizeof rec->name);
  rec->power.total_user = st.utime_ticks * tick_ns_;
  rec->power.total_system = st.stime_ticks * tick_ns_;
  rec->pageins = st.major_faults;
  const uint64_t start_ns = st.start_ticks * tick_ns_;
  rec->age = now_ns > start_ns ? now_ns - start_ns : 0;
  uint64_t v = 0;
  std::snprintf(path, sizeof path, "%d/task/%d/schedstat", static_cast<int>(pid),
                static_cast<int>(tid));
  if (parse_schedstat_wait(read_small(proc_fd_, path, buf), &v))
    rec->wait_state.total_wait_state_time = v;
  std::snprintf(path, sizeof path, "%d/task/%d/status", static_cast<int>(pid),
                static_cast<int>(tid));
  if (find_counter(read_small(proc_fd_, path, buf), "voluntary_ctxt_switches", &v))
    rec->power.task_interrupt_wakeups = v;
  // Another user's io is closed without root: the thread reads as 0 there,
  // as its process does.
  std::snprintf(path, sizeof path, "%d/task/%d/io", static_cast<int>(pid), static_cast<int>(tid));
  std::string_view io = read_small(proc_fd_, path, buf);
  if (find_counter(io, "read_bytes", &v)) rec->diskio_bytesread = v;
  if (find_counter(io, "write_bytes", &v)) rec->diskio_byteswritten = v;
  return true;
}

template <typename PidAt>
void ThreadRows::read_all(size_t count, PidAt pid_at) {
  now_.clear();
  owner_.clear();
  if (proc_fd_ < 0) return;
  for (size_t p = 0; p < count; ++p) {
    const int32_t pid = pid_at(p);
    if (pid <= 0) continue;  // pid 0 has no task directory
    char path[32];
    std::snprintf(path, sizeof path, "%d/task", static_cast<int>(pid));
    int dir_fd = openat(proc_fd_, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
      close(dir_fd);
      continue;
    }
    tids_.clear();
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && *end == '\0' && tid <= INT32_MAX)
        tids_.push_back(static_cast<int32_t>(tid));
    }
    closedir(dir);
    std::sort(tids_.begin(), tids_.end());
    const uint64_t now_ns = boottime_ns();
    for (int32_t tid : tids_) {
      tavo_task_sample rec;
      if (!read_thread(pid, tid, now_ns, &rec)) continue;
      now_.push_back(rec);
      owner_.push_back(p);
    }
  }
}

void ThreadRows::prime(const tavo_samples& first) {
  read_all(first.num_tasks > 0 ? static_cast<size_t>(first.num_tasks) : 0,
           [&](size_t i) { return first.tasks[i].pid; });
  keep_as_before();
}

void ThreadRows::keep_as_before() {
  before_.assign(now_.begin(), now_.end());
  std::sort(before_.begin(), before_.end(),
            [](const tavo_task_sample& a, const tavo_task_sample& b) { return a.pid < b.pid; });
}

void ThreadRows::expand(std::span<const Row> processes, const IntervalInfo& info,
                        std::vector<Row>& out) {
  out.clear();
  read_all(processes.size(), [&](size_t i) { return processes[i].pid; });
  out.reserve(now_.size());
  auto by_pid = [](const tavo_task_sample& a, int32_t pid) { return a.pid < pid; };
  for (size_t i = 0; i < now_.size(); ++i) {
    const tavo_task_sample& cur = now_[i];
    auto it = std::lower_bound(before_.begin(), before_.end(), cur.pid, by_pid);
    const tavo_task_sample* old = it != before_.end() && it->pid == cur.pid ? &*it : nullptr;
    const tavo_task_sample g = old != nullptr ? thread_growth(cur, *old) : cur;
    Row row = compute_row(g, cur, old, info);
    const Row& proc = processes[owner_[i]];
    row.tgid = proc.pid;
    row.uid = proc.uid;
    row.uid_known = proc.uid_known;
    row.user = proc.user;
    row.command = proc.command;
    row.exe = proc.exe;  // the thread's executable is its process's
    row.exe_known = proc.exe_known;
    row.unread = proc.unread;
    row.energy_known = proc.energy_known;
    out.push_back(row);
  }
  keep_as_before();
}

}  // namespace tavo::cli
