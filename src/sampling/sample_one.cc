#include "sampling/sample_one.h"

#include <cstring>

#include "netusage/network_group.h"
#include "sampling/diagnostics.h"

namespace tavo::sampling {
namespace {

constexpr uint32_t kPathBufferSize = 4096;

// The text after the last '/', or the whole path.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Copies at most size-1 bytes and always terminates.
void copy_bounded(char* dst, const char* src, size_t size) {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// A handle this call obtained, released exactly once after the last task-info
// query, whichever path the call takes.
class ObtainedPort {
 public:
  explicit ObtainedPort(host::Host& h) : host_(h) {}
  ~ObtainedPort() { release(); }
  ObtainedPort(const ObtainedPort&) = delete;
  ObtainedPort& operator=(const ObtainedPort&) = delete;

  void hold(host::port_t port) { port_ = port; }
  void release() {
    if (port_ != host::kNullPort) host_.port_deallocate(port_);
    port_ = host::kNullPort;
  }

 private:
  host::Host& host_;
  host::port_t port_ = host::kNullPort;
};

bool say(ReportedOnce* once, int32_t pid, Report what) {
  return once == nullptr || once->first(pid, what);
}

}  // namespace

int32_t tavo_sample_internal(Context& ctx, tavo_task_sample* sample, uint64_t timestamp,
                             uint64_t flags, int32_t pid, const host::port_t* task,
                             ReportedOnce* once, uint64_t* unread, tavo_task_extra* extra) {
  host::Host& host = ctx.host;
  std::memset(sample, 0, sizeof *sample);
  sample->pid = pid;
  if (unread != nullptr) *unread = 0;
  if (extra != nullptr) {
    std::memset(extra, 0, sizeof *extra);
    extra->size = sizeof *extra;
    extra->pid = pid;
  } else {
    flags &= ~static_cast<uint64_t>(kCountersGroups);
  }

  if (flags & TAVO_SAMPLE_NAME) {
    if (pid == 0) {
      copy_bounded(sample->name, "kernel_task", sizeof sample->name);
    } else {
      char path[kPathBufferSize];
      int ret = host.proc_pidpath(pid, path, sizeof path);
      if (ret > 0) {
        path[sizeof path - 1] = '\0';  // the host promises a NUL; do not trust it
        copy_bounded(sample->name, base_name(path), sizeof sample->name);
      } else {
        // A process with no readable path (a zombie, a protected process)
        // still exists: its command name stands in, said once.
        int named = host.proc_name(pid, path, sizeof path);
        if (named <= 0) {
          if (say(once, pid, Report::kPath))
            diagnostic(ctx, "proc_pidpath %u failed(%u)\n", static_cast<unsigned>(pid),
                       static_cast<unsigned>(ret));
          return -1;
        }
        if (unread != nullptr) {
          *unread |= TAVO_UNREAD_EXE;  // the mark says it: no diagnostic
        } else if (say(once, pid, Report::kNamedByCommand)) {
          diagnostic(ctx, "proc_pidpath %u failed(%u); named by its command name\n",
                     static_cast<unsigned>(pid), static_cast<unsigned>(ret));
        }
        path[sizeof path - 1] = '\0';
        copy_bounded(sample->name, path, sizeof sample->name);
      }
    }
  }

  ObtainedPort obtained(host);
  host::port_t port = task ? *task : host::kNullPort;
  if ((flags & kTaskPortGroups) && task == nullptr) {
    host::kern_return_t kr = host.task_for_pid(pid, &port);
    if (kr != host::kSuccess) {
      if (say(once, pid, Report::kTaskForPid))
        diagnostic(ctx, "task_for_pid failed %u %s\n", static_cast<unsigned>(kr),
                   host.error_string(kr));
      return -1;
    }
    obtained.hold(port);
  }

  // First of the task's replies: the power reply may release the handle.
  if (flags & kCountersGroups) {
    host::TaskCountersInfo counters;
    uint32_t count = host::kTaskCountersInfoCount;
    const int flavor =
        unread != nullptr ? host::kTaskCountersInfoReadable : host::kTaskCountersInfo;
    host::kern_return_t kr = host.task_info(port, flavor, &counters, &count);
    if (kr != host::kSuccess) {
      if (say(once, pid, Report::kTaskInfo))
        diagnostic(ctx, "task_info failed %u %s\n", static_cast<unsigned>(kr),
                   host.error_string(kr));
      return -1;
    }
#define TAVO_FILL_EXTRA(id, group, sgroup, source, reply, rmember, place, member, ...) \
  TAVO_COUNTER_IF_REPLY(counters, reply, if (flags & (group)) extra->member = counters.rmember;)
    TAVO_PROCESS_COUNTERS(TAVO_FILL_EXTRA)
#undef TAVO_FILL_EXTRA
    if (unread != nullptr) {
      if ((flags & TAVO_SAMPLE_MEMORY) && (counters.denied & host::kCountersDeniedFds)) {
        extra->open_fds = 0;
        *unread |= TAVO_UNREAD_FDS;
      }
      if ((flags & TAVO_SAMPLE_PSS) && (counters.denied & host::kCountersDeniedPss)) {
        extra->proportional_size = extra->unique_size = 0;
        *unread |= TAVO_UNREAD_PSS;
      }
    }
  }

  if (flags & kPowerGroups) {
    host::TaskPowerInfoV2 power;
    std::memset(&power, 0, sizeof power);
    uint32_t count = host::kTaskPowerInfoV2Count;
    host::kern_return_t kr = host.task_info(port, host::kTaskPowerInfoV2, &power, &count);
    if (kr != host::kSuccess || !(flags & TAVO_SAMPLE_WAIT)) obtained.release();
    if (kr != host::kSuccess) {
      if (say(once, pid, Report::kTaskInfo))
        diagnostic(ctx, "task_info failed %u %s\n", static_cast<unsigned>(kr),
                   host.error_string(kr));
      return -1;
    }
#define TAVO_FILL_POWER(id, group, sgroup, source, reply, rmember, place, member, ...) \
  TAVO_COUNTER_IF_REPLY(power, reply, if (flags & (group)) sample->member = power.rmember;)
    TAVO_PROCESS_COUNTERS(TAVO_FILL_POWER)
#undef TAVO_FILL_POWER
  }

  if (flags & TAVO_SAMPLE_WAIT) {
    static_assert(sizeof(host::TaskWaitStateInfo) == sizeof sample->wait_state);
    uint32_t count = host::kTaskWaitStateInfoCount;
    host::kern_return_t kr =
        host.task_info(port, host::kTaskWaitStateInfo, &sample->wait_state, &count);
    obtained.release();
    if (kr != host::kSuccess) {
      if (say(once, pid, Report::kTaskInfo))
        diagnostic(ctx, "task_info failed %u %s\n", static_cast<unsigned>(kr),
                   host.error_string(kr));
      return -1;
    }
  }

  if (flags & kRusageGroups) {
    host::RusageInfoV3 ru;
    std::memset(&ru, 0, sizeof ru);
    const int flavor = unread != nullptr ? host::kRusageInfoV3Readable : host::kRusageInfoV3;
    int ret = host.proc_pid_rusage(pid, flavor, &ru);
    if (ret != 0) {
      if (say(once, pid, Report::kRusage))
        diagnostic(ctx, "proc_pid_rusage %u failed(%u)\n", static_cast<unsigned>(pid),
                   static_cast<unsigned>(ret));
      return -1;
    }
    // Counters as they come; the age is the clock's distance from the start.
#define TAVO_FILL_RUSAGE(id, group, sgroup, source, reply, rmember, place, member, kind, ...) \
  TAVO_COUNTER_IF_REPLY(rusage, reply,                                                          \
                        TAVO_COUNTER_IF_KIND(counter, kind,                                     \
                                             if (flags & (group)) sample->member = ru.rmember;))
    TAVO_PROCESS_COUNTERS(TAVO_FILL_RUSAGE)
#undef TAVO_FILL_RUSAGE
    if ((flags & TAVO_SAMPLE_DISK) && unread != nullptr &&
        (ru.ri_reserved[0] & host::kRusageDeniedIo) != 0)
      *unread |= TAVO_UNREAD_DISK_BYTES;
    if (flags & TAVO_SAMPLE_AGE) {
      if (timestamp == 0) timestamp = host.absolute_time();
      sample->age = timestamp - ru.ri_proc_start_abstime;
    }
  }

  if (flags & TAVO_SAMPLE_NETWORK) {
    if (timestamp == 0) timestamp = host.absolute_time();
    netusage::network_step(ctx, pid, &sample->network, timestamp);
  }
  return 0;
}

int32_t sample_pid(Context& ctx, int32_t pid, tavo_task_sample* sample, uint64_t timestamp,
                   uint64_t flags, uint64_t* unread, tavo_task_extra* extra) {
  return tavo_sample_internal(ctx, sample, timestamp, flags, pid, nullptr, nullptr, unread, extra);
}

int32_t sample_task(Context& ctx, host::port_t task, tavo_task_sample* sample, uint64_t timestamp,
                    uint64_t flags, ReportedOnce* once, uint64_t* unread, tavo_task_extra* extra) {
  int32_t pid = 0;
  if (ctx.host.pid_for_task(task, &pid) != host::kSuccess) return -1;
  return tavo_sample_internal(ctx, sample, timestamp, flags, pid, &task, once, unread, extra);
}

int32_t sample_task_and_pid(Context& ctx, host::port_t task, int32_t pid, tavo_task_sample* sample,
                            uint64_t timestamp, uint64_t flags) {
  return tavo_sample_internal(ctx, sample, timestamp, flags, pid, &task);
}

}  // namespace tavo::sampling
