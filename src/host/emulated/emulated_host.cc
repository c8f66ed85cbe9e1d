#include "host/emulated/emulated_host.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/emulated/dispatch.h"
#include "host/emulated/error_text.h"
#include "tavosample.h"

namespace tavo::host::emulated {
namespace {

// What each reply needs read: the source groups of the counter table's rows
// it carries.
#define TAVO_NEEDS_OF(want)                                                                      \
  [] {                                                                                           \
    uint32_t g = 0;                                                                              \
    TAVO_PROCESS_COUNTERS(TAVO_NEEDS_ROW_##want)                                                 \
    return g;                                                                                    \
  }()
#define TAVO_NEEDS_ROW(want, sgroup, reply) TAVO_COUNTER_IF_REPLY(want, reply, g |= sgroup;)
#define TAVO_NEEDS_ROW_power(id, group, sgroup, source, reply, ...) TAVO_NEEDS_ROW(power, sgroup, reply)
#define TAVO_NEEDS_ROW_wait(id, group, sgroup, source, reply, ...) TAVO_NEEDS_ROW(wait, sgroup, reply)
#define TAVO_NEEDS_ROW_rusage(id, group, sgroup, source, reply, ...) TAVO_NEEDS_ROW(rusage, sgroup, reply)
#define TAVO_NEEDS_ROW_counters(id, group, sgroup, source, reply, ...) \
  TAVO_NEEDS_ROW(counters, sgroup, reply)
constexpr uint32_t kPowerNeeds = TAVO_NEEDS_OF(power);
constexpr uint32_t kWaitNeeds = TAVO_NEEDS_OF(wait);
constexpr uint32_t kRusageNeeds = TAVO_NEEDS_OF(rusage);
constexpr uint32_t kCountersNeeds = TAVO_NEEDS_OF(counters);

template <auto Source>
void copy_source(uint64_t& to, const ProcessCounters& c) {
  if constexpr (Source != nullptr) to = c.*Source;
}
#define TAVO_FILL_ROW(want, out, source, reply, rmember) \
  TAVO_COUNTER_IF_REPLY(want, reply, copy_source<TAVO_COUNTER_SOURCE(source)>(out->rmember, c);)

// What a query must read: its own groups, narrowed to what the call will use
// when its call says so; at least the times, whose read proves who it is.
uint32_t narrow(uint32_t query, const SampleReadings* r) {
  uint32_t needs = query;
  if (r != nullptr && r->groups() != 0) needs &= r->groups();
  return needs | kGroupTimes;
}

void fill_power(const ProcessCounters& c, TaskPowerInfoV2* p) {
  std::memset(p, 0, sizeof *p);
#define TAVO_FILL_POWER(id, group, sgroup, source, reply, rmember, ...) \
  TAVO_FILL_ROW(power, p, source, reply, rmember)
  TAVO_PROCESS_COUNTERS(TAVO_FILL_POWER)
#undef TAVO_FILL_POWER
}

void fill_counters(const ProcessCounters& c, TaskCountersInfo* p) {
  std::memset(p, 0, sizeof *p);
#define TAVO_FILL_COUNTERS(id, group, sgroup, source, reply, rmember, ...) \
  TAVO_FILL_ROW(counters, p, source, reply, rmember)
  TAVO_PROCESS_COUNTERS(TAVO_FILL_COUNTERS)
#undef TAVO_FILL_COUNTERS
}

void fill_rusage(const ProcessCounters& c, RusageInfoV3* info) {
  std::memset(info, 0, sizeof *info);
#define TAVO_FILL_RUSAGE(id, group, sgroup, source, reply, rmember, ...) \
  TAVO_FILL_ROW(rusage, info, source, reply, rmember)
  TAVO_PROCESS_COUNTERS(TAVO_FILL_RUSAGE)
#undef TAVO_FILL_RUSAGE
  info->ri_user_time = c.user_ns;
  info->ri_system_time = c.system_ns;
  info->ri_proc_start_abstime = c.start_ns;
  const uint64_t cpu = c.user_ns + c.system_ns;
  info->ri_cpu_time_qos_default = cpu < c.user_ns ? UINT64_MAX : cpu;
}

}  // namespace

uint32_t groups_for_flags(uint64_t flags) {
  uint32_t g = 0;
  if (flags & TAVO_SAMPLE_NAME) g |= kGroupName;
#define TAVO_GROUP_ROW(id, group, sgroup, ...) \
  if (flags & (group)) g |= (sgroup);
  TAVO_PROCESS_COUNTERS(TAVO_GROUP_ROW)
#undef TAVO_GROUP_ROW
  return g == 0 ? 0 : g | kGroupTimes;
}

EmulatedHost::EmulatedHost(ProcessSource* source) : source_(source) {}

EmulatedHost::~EmulatedHost() = default;

// --- readings -------------------------------------------------------------------

kern_return_t EmulatedHost::reading_for(int32_t pid, const ProcessInstance* expect,
                                        uint32_t needs, Reading* out) {
  SampleReadings* r = current();
  uint32_t want = needs | (r != nullptr ? r->groups() : 0);
  Reading have;
  if (r != nullptr && r->find(pid, &have)) {
    if (have.result != kSuccess) {
      *out = have;
      return have.result;
    }
    if (expect != nullptr && !same_process(have.instance, *expect)) return kGone;
    if ((have.groups & needs) == needs) {
      *out = have;
      return kSuccess;
    }
    want |= have.groups;
  }
  Reading fresh;
  fresh.groups = want;
  fresh.result = source_->read(pid, expect, want, &fresh.instance, &fresh.counters);
  if (fresh.result != kSuccess) fresh.instance = ProcessInstance{pid, 0, 0};
  if (r != nullptr) r->store(fresh);
  *out = fresh;
  return fresh.result;
}

kern_return_t EmulatedHost::kernel_reading(uint32_t needs, Reading* out) {
  SampleReadings* r = current();
  Reading have;
  if (r != nullptr && r->kernel(&have) && have.result == kSuccess &&
      (have.groups & needs) == needs) {
    *out = have;
    return kSuccess;
  }
  Reading fresh;
  fresh.groups = needs | (r != nullptr ? r->groups() : 0);
  fresh.result = source_->kernel_totals(fresh.groups, &fresh.counters);
  if (r != nullptr) r->store_kernel(fresh);
  *out = fresh;
  return fresh.result;
}

void EmulatedHost::call_begin(uint64_t flags) { calls_.open(groups_for_flags(flags)); }

void EmulatedHost::call_end() { calls_.close(); }

// --- tasks ------------------------------------------------------------------------

kern_return_t EmulatedHost::task_for_pid(int32_t pid, port_t* task) {
  if (task == nullptr || pid < 0) return kInvalidArgument;
  ProcessInstance id;
  if (pid != 0) {
    Reading rd;
    kern_return_t kr = reading_for(pid, nullptr, narrow(kGroupTimes, current()), &rd);
    if (kr != kSuccess) return kr;
    id = rd.instance;
  }
  port_t h = tasks_.insert(id, /*own=*/true);
  if (h == kNullPort) return kNoMemory;
  *task = h;
  return kSuccess;
}

kern_return_t EmulatedHost::pid_for_task(port_t task, int32_t* pid) {
  if (pid == nullptr) return kInvalidArgument;
  ProcessInstance id;
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;
  if (id.pid != 0) {
    Reading rd;
    kern_return_t kr = reading_for(id.pid, &id, narrow(kGroupTimes, current()), &rd);
    // Only a process known to have gone has no pid; one that could not be
    // read keeps it, so that its sample fails where the sampler reports it.
    if (kr == kGone || kr == kInvalidArgument) return kGone;
  }
  *pid = id.pid;
  return kSuccess;
}

kern_return_t EmulatedHost::task_info(port_t task, int flavor, void* info, uint32_t* count) {
  if (info == nullptr || count == nullptr) return kInvalidArgument;
  const bool power = flavor == kTaskPowerInfoV2;
  if (flavor == kTaskCountersInfo || flavor == kTaskCountersInfoReadable)
    return counters_info(task, flavor == kTaskCountersInfoReadable, info, count);
  if (power) {
    if (*count < kTaskPowerInfoV2Count) return kInvalidArgument;
  } else if (flavor == kTaskWaitStateInfo) {
    if (*count < kTaskWaitStateInfoCount) return kInvalidArgument;
  } else {
    return kInvalidArgument;
  }
  ProcessInstance id;
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;
  SampleReadings* r = current();
  const uint32_t needs = narrow(power ? kPowerNeeds : kWaitNeeds, r);
  // The kernel comes last in a pass's list: by its question every record
  // that could be made has had its share, and those that could not leave
  // theirs to the kernel.
  if (power && id.pid == 0 && r != nullptr && r->unsettled()) {
    r->settle([this](ProcessListing* l, const std::vector<uint8_t>& d) { source_->settle(l, d); });
  }
  Reading rd;
  kern_return_t kr = id.pid == 0 ? kernel_reading(needs, &rd) : reading_for(id.pid, &id, needs, &rd);
  if (kr != kSuccess) return kr;
  if (power && id.pid != 0 && r != nullptr) r->mark_delivered(rd.instance);
  if (power) {
    TaskPowerInfoV2 pw;
    fill_power(rd.counters, &pw);
    std::memcpy(info, &pw, sizeof pw);
    *count = kTaskPowerInfoV2Count;
  } else {
    TaskWaitStateInfo w;
    std::memset(&w, 0, sizeof w);
    w.total_wait_state_time = rd.counters.run_queue_wait_ns;
    std::memcpy(info, &w, sizeof w);
    *count = kTaskWaitStateInfoCount;
  }
  return kSuccess;
}

kern_return_t EmulatedHost::counters_info(port_t task, bool readable, void* info,
                                          uint32_t* count) {
  if (*count < kTaskCountersInfoCount) return kInvalidArgument;
  ProcessInstance id;
  if (!tasks_.lookup(task, &id)) return kInvalidArgument;
  // The kernel's threads have no memory of their own to report.
  TaskCountersInfo out;
  std::memset(&out, 0, sizeof out);
  if (id.pid != 0) {
    Reading rd;
    const uint32_t needs = narrow(kCountersNeeds, current());
    kern_return_t kr = reading_for(id.pid, &id, needs, &rd);
    if (kr != kSuccess) return kr;
    const uint32_t denied = rd.counters.denied;
    if ((needs & kGroupMemory) && (denied & kDeniedOpenFds)) out.denied |= kCountersDeniedFds;
    if ((needs & kGroupPss) && (denied & kGroupPss)) out.denied |= kCountersDeniedPss;
    if (out.denied != 0 && !readable) return kDenied;
    const uint64_t marks = out.denied;
    fill_counters(rd.counters, &out);
    out.denied = marks;
  }
  std::memcpy(info, &out, sizeof out);
  *count = kTaskCountersInfoCount;
  return kSuccess;
}

void EmulatedHost::port_deallocate(port_t port) { tasks_.release(port); }

const char* EmulatedHost::error_string(kern_return_t code) { return error_text(code); }

// --- process information -------------------------------------------------------------

int EmulatedHost::proc_pidpath(int32_t pid, char* buf, uint32_t size) {
  if (pid <= 0 || buf == nullptr || size < 2) return -1;
  Reading rd;
  if (reading_for(pid, nullptr, narrow(kGroupName, current()) | kGroupName, &rd) != kSuccess)
    return -1;
  return source_->executable_path(rd.instance, buf, size);
}

int EmulatedHost::proc_name(int32_t pid, char* buf, uint32_t size) {
  if (pid <= 0 || buf == nullptr || size < 2) return -1;
  Reading rd;
  if (reading_for(pid, nullptr, narrow(kGroupName, current()) | kGroupName, &rd) != kSuccess)
    return -1;
  return source_->command_name(rd.instance, buf, size);
}

int EmulatedHost::proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) {
  const bool readable = flavor == kRusageInfoV3Readable;
  if ((flavor != kRusageInfoV3 && !readable) || info == nullptr || pid < 0) return -1;
  const uint32_t needs = narrow(kRusageNeeds, current());
  Reading rd;
  kern_return_t kr = pid == 0 ? kernel_reading(needs, &rd) : reading_for(pid, nullptr, needs, &rd);
  if (kr != kSuccess) return -1;
  const bool io_denied = (rd.counters.denied & needs & kGroupIo) != 0;
  if (io_denied && !readable) return -1;
  fill_rusage(rd.counters, info);
  if (io_denied) info->ri_reserved[0] = kRusageDeniedIo;
  return 0;
}

uint32_t EmulatedHost::geteuid() { return source_->effective_uid(); }

// --- processor sets ----------------------------------------------------------------

port_t EmulatedHost::host_self() { return kHostPort; }

kern_return_t EmulatedHost::host_processor_sets(port_t host, const port_t** names,
                                                uint32_t* count) {
  static constexpr port_t kNames[1] = {kProcessorSetName};
  if (host != kHostPort || names == nullptr || count == nullptr) return kInvalidArgument;
  *names = kNames;
  *count = 1;
  return kSuccess;
}

kern_return_t EmulatedHost::host_processor_set_priv(port_t host, port_t name, port_t* priv) {
  if (host != kHostPort || name != kProcessorSetName || priv == nullptr) return kInvalidArgument;
  *priv = kProcessorSetPriv;
  return kSuccess;
}

kern_return_t EmulatedHost::processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) {
  if (pset != kProcessorSetPriv || tasks == nullptr || count == nullptr) return kInvalidArgument;
  SampleReadings* r = current();
  // Outside a call the listing's readings serve nothing after this call.
  std::unique_ptr<SampleReadings> local;
  if (r == nullptr) {
    local.reset(new (std::nothrow) SampleReadings);
    if (!local) return kNoMemory;
    local->begin(0);
    r = local.get();
  }
  const uint32_t groups = r->groups() | kGroupTimes;
  try {
    kern_return_t kr = source_->list(groups, /*with_kernel=*/local == nullptr, &r->listing());
    if (kr != kSuccess) return kr;
    r->listing_done(groups);

    std::lock_guard<std::mutex> lock(list_mu_);
    const ProcessListing& l = r->listing();
    list_scratch_.clear();
    list_scratch_.reserve(l.instances.size() + 1);
    tasks_.begin_listing();
    // A process the full table cannot give a handle stays in the list as a
    // null handle: its sample fails, visibly, and the rest of the pass goes on.
    port_t kernel = tasks_.insert(ProcessInstance{});
    if (kernel == kNullPort) return kNoMemory;
    for (size_t i = 0; i < l.instances.size(); ++i) {
      if (l.results[i] == kGone) continue;
      list_scratch_.push_back(tasks_.insert(l.instances[i]));
    }
    // Last, so that what the processes' records could not take is its
    // (SampleReadings::settle).
    list_scratch_.push_back(kernel);
    auto* list = static_cast<port_t*>(std::malloc(list_scratch_.size() * sizeof(port_t)));
    if (list == nullptr) {
      for (port_t h : list_scratch_) tasks_.release(h);
      return kNoMemory;
    }
    std::memcpy(list, list_scratch_.data(), list_scratch_.size() * sizeof(port_t));
    *tasks = list;
    *count = static_cast<uint32_t>(list_scratch_.size());
    return kSuccess;
  } catch (const std::bad_alloc&) {
    r->listing().clear();
    return kNoMemory;
  }
}

void EmulatedHost::vm_deallocate(void* addr, size_t) { std::free(addr); }

// --- clock, dispatch, diagnostics ---------------------------------------------------

uint64_t EmulatedHost::absolute_time() { return source_->clock_ns(); }

std::unique_ptr<Queue> EmulatedHost::queue_create(const char* label) {
  return make_serial_queue(label);
}

std::unique_ptr<Semaphore> EmulatedHost::semaphore_create(long value) {
  return make_posix_semaphore(value);
}

NetStats* EmulatedHost::netstats() { return source_->netstats(); }

kern_return_t EmulatedHost::exits_watch(size_t buffer_bytes) {
  return source_->exits_watch(buffer_bytes);
}

kern_return_t EmulatedHost::exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
  if (out == nullptr || lost == nullptr) return kInvalidArgument;
  return source_->exits_take(out, lost);
}

void EmulatedHost::energy_source(EnergySourceInfo* info) {
  if (info != nullptr) source_->energy_source(info);
}

void EmulatedHost::write_diagnostic(const char* text, size_t len) {
  while (::write(STDERR_FILENO, text, len) < 0 && errno == EINTR) {
  }
}

}  // namespace tavo::host::emulated
