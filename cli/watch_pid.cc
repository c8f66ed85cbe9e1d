#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "emit_report.h"
#include "energy_note.h"
#include "stop_signal.h"
#include "tavoenergy.h"
#include "tavosample.h"
#include "watch.h"

namespace tavo::cli {
namespace {

struct timed_sample {
  tavo_task_sample rec{};
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t mid() const { return begin + (end - begin) / 2; }
};

bool take(int32_t pid, uint64_t flags, timed_sample& s) {
  s.begin = boottime_ns();
  int32_t rc = tavo_sample_pid(pid, &s.rec, 0, flags);
  s.end = boottime_ns();
  return rc == 0;
}

// Without root some groups of another's process, or of one's own, may be
// closed (the kernel guards some counters more than others): find the groups
// that can be read, one at a time, and go on with those.
uint64_t readable_groups(int32_t pid, uint64_t groups) {
  tavo_task_sample probe;
  // Age is always sampled: without it nothing else is worth probing.
  if (tavo_sample_pid(pid, &probe, 0, TAVO_SAMPLE_AGE) != 0) return 0;
  uint64_t readable = groups & TAVO_SAMPLE_AGE;
  for (uint64_t bit = 1; bit != 0 && bit <= groups; bit <<= 1) {
    if ((groups & bit) == 0 || bit == TAVO_SAMPLE_AGE) continue;
    if (tavo_sample_pid(pid, &probe, 0, bit | TAVO_SAMPLE_AGE) == 0) readable |= bit;
  }
  return readable;
}

}  // namespace

int watch_pid(const options& requested) {
  options opt = requested;
  timed_sample samples[2];
  timed_sample* before = &samples[0];
  timed_sample* now = &samples[1];
  // pid 0 is the kernel's own record, not a process that kill can name.
  if (opt.pid > 0 && kill(opt.pid, 0) != 0 && errno == ESRCH) {
    std::fprintf(stderr, "tavostat: no process %d\n", static_cast<int>(opt.pid));
    return 1;
  }
  bool sampled = take(opt.pid, sample_flags(opt), *before);
  if (!sampled) {
    uint64_t readable = readable_groups(opt.pid, opt.groups);
    if (readable != 0) {
      for (uint64_t bit = 1; bit != 0 && bit <= opt.groups; bit <<= 1) {
        if ((opt.groups & bit) != 0 && (readable & bit) == 0) {
          std::fprintf(stderr, "tavostat: the %.*s group of process %d cannot be read: left out\n",
                       static_cast<int>(group_name(bit).size()), group_name(bit).data(),
                       static_cast<int>(opt.pid));
        }
      }
      opt.groups = readable;
      sampled = take(opt.pid, sample_flags(opt), *before);
    }
  }
  uint64_t flags = sample_flags(opt);
  if (!sampled) {
    if (geteuid() == 0) {
      std::fprintf(stderr, "tavostat: cannot sample process %d\n", static_cast<int>(opt.pid));
    } else {
      std::fprintf(stderr,
                   "tavostat: cannot sample process %d: it may belong to another user (run as "
                   "root to watch it)\n",
                   static_cast<int>(opt.pid));
    }
    return 1;
  }
  show_energy_source(opt);
  uint64_t deadline = before->begin + opt.interval_ns;
  report_state state;
  uint64_t reports = 0;

  while (!stop_requested()) {
    sleep_until(deadline);
    if (stop_requested()) break;
    if (!take(opt.pid, flags, *now)) {
      std::fprintf(stderr, "tavostat: process %d has ended\n", static_cast<int>(opt.pid));
      break;
    }
    deadline += opt.interval_ns;
    if (deadline < now->end) deadline = now->end;

    interval_info info;
    info.elapsed_ns = now->mid() - before->mid();
    info.slack_ns = kAgeSlackNs + (before->end - before->begin) + (now->end - now->begin);
    tavo_task_sample growth;
    tavo_task_subtract(&now->rec, &before->rec, &growth, nullptr);
    row r = compute_row(growth, now->rec, &before->rec, info);
    report_stamp stamp = make_stamp(info.elapsed_ns);
    if (!emit_report(stdout, std::span<const row>(&r, 1), opt, stamp, false, state)) {
      std::perror("tavostat: cannot write the report");
      return 1;
    }
    if (opt.count != 0 && ++reports >= opt.count) break;
    std::swap(before, now);
  }
  return 0;
}

}  // namespace tavo::cli
