#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/extra_difference.h"
#include "pass_source.h"
#include "tavoenergy.h"

namespace tavo::cli {
namespace {

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

ProcessSweep::ProcessSweep(uint64_t flags, const std::vector<int32_t>& pids, const char* proc_root)
    : flags_(flags), proc_root_(proc_root), all_(pids.empty()) {
  for (int32_t pid : pids) watched_.push_back({pid, 0});
}

ProcessSweep::~ProcessSweep() {
  for (const Watched& w : watched_) {
    if (w.task != 0) tavo_task_release(w.task);
  }
}

bool ProcessSweep::init() {
  for (Watched& w : watched_) {
    // pid 0 is the kernel's own record, not a process that kill can name.
    const bool missing = w.pid > 0 && kill(w.pid, 0) != 0 && errno == ESRCH;
    if (missing || tavo_task_for_pid(w.pid, &w.task) != 0) {
      w.task = 0;
      // A process that exists but cannot be opened: kill's EPERM says whose it is.
      const bool gone = missing || (kill(w.pid, 0) != 0 && errno == ESRCH);
      std::fprintf(stderr, "tavostat: process %d: %s\n", static_cast<int>(w.pid),
                   gone ? "no such process" : "permission denied");
      return false;
    }
  }
  return true;
}

bool ProcessSweep::list_processes() {
  listing_.clear();
  DIR* dir = opendir(proc_root_);
  if (dir == nullptr) return false;
  while (dirent* e = readdir(dir)) {
    if (!all_digits(e->d_name)) continue;
    long pid = std::strtol(e->d_name, nullptr, 10);
    if (pid > 0 && pid <= INT32_MAX) listing_.push_back(static_cast<int32_t>(pid));
  }
  closedir(dir);
  std::sort(listing_.begin(), listing_.end());
  return true;
}

void ProcessSweep::wrap(int index) {
  auto& recs = recs_[index];
  tavo_samples& s = wraps_[index];
  s.num_tasks = static_cast<int32_t>(recs.size());
  s.max_tasks = static_cast<int32_t>(recs.capacity());
  s.flags = flags_;
  s.tasks = recs.empty() ? nullptr : recs.data();
  s.task_ports = nullptr;
  auto& extras = extras_[index];
  s.extras = (flags_ & TAVO_SAMPLE_EXTRA) != 0 && !extras.empty() ? extras.data() : nullptr;
}

bool ProcessSweep::sample(const StopSignals& stop) {
  int into = 1 - older_;
  auto& recs = recs_[into];
  auto& unread = unread_[into];
  auto& extras = extras_[into];
  recs.clear();
  unread.clear();
  extras.clear();
  // One record and its extension, kept when the sample succeeds.
  auto keep = [&](const tavo_task_sample& rec, const tavo_task_extra& extra, uint64_t missing) {
    recs.push_back(rec);
    unread.push_back(missing);
    extras.push_back(extra);
  };
  // Single-process samples refresh the traffic counts at most once a second:
  // at a shorter interval most reports would show the counts of an earlier
  // one. One refresh per pass keeps each report to its own interval.
  if ((flags_ & TAVO_SAMPLE_NETWORK) != 0) get_network_usage(nullptr, 0);
  if (all_) {
    list_processes();
    recs.reserve(listing_.size());
    unread.reserve(listing_.size());
    extras.reserve(listing_.size());
    for (int32_t pid : listing_) {
      if (stop.requested()) return false;
      tavo_task_sample rec;
      tavo_task_extra extra{};
      extra.size = sizeof extra;
      uint64_t missing = 0;
      if (tavo_sample_pid_extra(pid, &rec, &extra, 0, flags_, &missing) == 0)
        keep(rec, extra, missing);
    }
  } else {
    for (Watched& w : watched_) {
      if (stop.requested()) return false;
      if (w.task == 0) continue;
      tavo_task_sample rec;
      tavo_task_extra extra{};
      extra.size = sizeof extra;
      uint64_t missing = 0;
      if (tavo_sample_task_extra(w.task, &rec, &extra, 0, flags_, &missing) == 0) {
        keep(rec, extra, missing);
        continue;
      }
      // No groups: fails only when the handle names no live process, which
      // a pid taken over by another one does not.
      tavo_task_sample probe;
      if (tavo_sample_task(w.task, &probe, 0, 0) != 0) {
        std::fprintf(stderr, "tavostat: process %d has ended\n", static_cast<int>(w.pid));
        tavo_task_release(w.task);
        w.task = 0;
      }
    }
    bool any =
        std::any_of(watched_.begin(), watched_.end(), [](const Watched& w) { return w.task != 0; });
    if (!any) return false;
  }
  wrap(into);
  return !stop.requested();
}

uint64_t ProcessSweep::unread_of(int32_t pid) const {
  uint64_t bits = 0;
  for (int pass : {0, 1}) {
    const auto& recs = recs_[pass];
    auto at = std::lower_bound(recs.begin(), recs.end(), pid,
                               [](const tavo_task_sample& r, int32_t p) { return r.pid < p; });
    if (at != recs.end() && at->pid == pid)
      bits |= unread_[pass][static_cast<size_t>(at - recs.begin())];
  }
  return bits;
}

void ProcessSweep::difference() {
  const auto& now = recs_[1 - older_];
  const auto& before = recs_[older_];
  auto& delta = recs_[2];
  const auto& extra_now = extras_[1 - older_];
  const auto& extra_before = extras_[older_];
  auto& extra_delta = extras_[2];
  delta.resize(now.size());
  extra_delta.resize(now.size());  // kept beside the records, one for one
  size_t j = 0;
  for (size_t i = 0; i < now.size(); ++i) {
    while (j < before.size() && before[j].pid < now[i].pid) ++j;
    if (j < before.size() && before[j].pid == now[i].pid) {
      tavo_task_subtract(&now[i], &before[j], &delta[i], nullptr);
      extra_difference(extra_now[i], extra_before[j], &extra_delta[i]);
    } else {
      delta[i] = now[i];
      extra_delta[i] = extra_now[i];
    }
  }
  wrap(2);
}

}  // namespace tavo::cli
