#include "host/testing/fake_host.h"

#include <cstdlib>
#include <cstring>

namespace tavo::host::fake {

FakeHost::FakeHost() : dispatcher_(FakeDispatcher::create()), set_names_{processor_set_name(0)} {}

FakeHost::~FakeHost() {
  for (auto& [addr, bytes] : task_lists_) std::free(const_cast<void*>(addr));
}

// --- Processes ----------------------------------------------------------------

FakeProcess& FakeHost::add_process(int32_t pid, std::optional<std::string> path) {
  FakeProcess p;
  p.pid = pid;
  p.path = std::move(path);
  return add_process(p);
}

FakeProcess& FakeHost::add_process(const FakeProcess& process) {
  std::lock_guard<std::mutex> lock(mu_);
  Live& slot = processes_[process.pid];
  slot.serial = next_serial_++;
  slot.process = process;
  return slot.process;
}

FakeProcess* FakeHost::process(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  Live* l = live(pid);
  return l ? &l->process : nullptr;
}

bool FakeHost::kill(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  return processes_.erase(pid) != 0;
}

void FakeHost::kill_on_first_query(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  kill_on_query_.insert(pid);
}

void FakeHost::set_call_hook(std::function<void(const std::string& call)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

FakeHost::Live* FakeHost::live(int32_t pid) {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

FakeHost::Live* FakeHost::of_handle(port_t task, kern_return_t* why) {
  auto it = handles_.find(task);
  if (it == handles_.end()) {
    *why = kInvalidArgument;
    return nullptr;
  }
  maybe_kill_on_query(it->second.pid);
  Live* l = live(it->second.pid);
  if (l == nullptr || l->serial != it->second.serial) {
    *why = kGone;
    return nullptr;
  }
  return l;
}

void FakeHost::maybe_kill_on_query(int32_t pid) {
  if (kill_on_query_.erase(pid) != 0) processes_.erase(pid);
}

port_t FakeHost::new_handle(int32_t pid, uint64_t serial) {
  port_t port = next_handle_++;
  handles_[port] = Handle{pid, serial};
  return port;
}

void FakeHost::note(std::string line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(line);
    hook = hook_;
  }
  if (hook) hook(line);
}

// --- Tasks --------------------------------------------------------------------

kern_return_t FakeHost::task_for_pid(int32_t pid, port_t* task) {
  note("task_for_pid " + std::to_string(pid));
  std::lock_guard<std::mutex> lock(mu_);
  Live* l = live(pid);
  if (l == nullptr) return kGone;
  if (l->process.task_for_pid_result != kSuccess) return l->process.task_for_pid_result;
  *task = new_handle(pid, l->serial);
  return kSuccess;
}

kern_return_t FakeHost::pid_for_task(port_t task, int32_t* pid) {
  note("pid_for_task " + std::to_string(task));
  std::lock_guard<std::mutex> lock(mu_);
  kern_return_t why = kSuccess;
  Live* l = of_handle(task, &why);
  if (l == nullptr) return why;
  if (l->process.pid_for_task_result != kSuccess) return l->process.pid_for_task_result;
  *pid = l->process.pid;
  return kSuccess;
}

kern_return_t FakeHost::task_info(port_t task, int flavor, void* info, uint32_t* count) {
  note("task_info " + std::to_string(task) + " " + std::to_string(flavor));
  std::lock_guard<std::mutex> lock(mu_);
  kern_return_t why = kSuccess;
  Live* l = of_handle(task, &why);
  if (l == nullptr) return why;
  const FakeProcess& p = l->process;
  const void* reply = nullptr;
  uint32_t words = 0;
  kern_return_t forced = kSuccess;
  if (flavor == kTaskPowerInfoV2) {
    reply = &p.power;
    words = kTaskPowerInfoV2Count;
    forced = p.power_result;
  } else if (flavor == kTaskWaitStateInfo) {
    reply = &p.wait_state;
    words = kTaskWaitStateInfoCount;
    forced = p.wait_state_result;
  } else if (flavor == kTaskCountersInfo || flavor == kTaskCountersInfoReadable) {
    reply = &p.counters;
    words = kTaskCountersInfoCount;
    forced = p.counters_result;
    // What `denied` names fails the plain flavor, as another user's would.
    if (forced == kSuccess && p.counters.denied != 0 && flavor == kTaskCountersInfo)
      forced = kDenied;
  } else {
    return kInvalidArgument;
  }
  if (forced != kSuccess) return forced;
  if (info == nullptr || count == nullptr || *count < words) return kInvalidArgument;
  std::memcpy(info, reply, words * sizeof(uint32_t));
  *count = words;
  return kSuccess;
}

void FakeHost::port_deallocate(port_t port) {
  note("port_deallocate " + std::to_string(port));
  std::lock_guard<std::mutex> lock(mu_);
  if (handles_.erase(port) == 0) ++ignored_deallocations_;
}

const char* FakeHost::error_string(kern_return_t code) {
  switch (code) {
    case kSuccess: return "success";
    case kGone: return "process gone";
    case kDenied: return "permission denied";
    case kIoError: return "input/output error";
    case kNoMemory: return "out of memory";
    case kInvalidArgument: return "invalid argument";
    case kNotSupported: return "not supported";
    default: return "unknown error";
  }
}

// --- Process information ------------------------------------------------------

int FakeHost::proc_pidpath(int32_t pid, char* buf, uint32_t size) {
  note("proc_pidpath " + std::to_string(pid));
  std::lock_guard<std::mutex> lock(mu_);
  maybe_kill_on_query(pid);
  Live* l = live(pid);
  if (l == nullptr) return -1;
  const FakeProcess& p = l->process;
  if (p.pidpath_result) return *p.pidpath_result;
  if (!p.path || p.path->empty()) return 0;
  if (buf == nullptr || p.path->size() >= size) return 0;
  std::memcpy(buf, p.path->data(), p.path->size());
  buf[p.path->size()] = '\0';
  return static_cast<int>(p.path->size());
}

int FakeHost::proc_name(int32_t pid, char* buf, uint32_t size) {
  note("proc_name " + std::to_string(pid));
  std::lock_guard<std::mutex> lock(mu_);
  Live* l = live(pid);
  if (l == nullptr) return -1;
  const FakeProcess& p = l->process;
  if (!p.command || p.command->empty()) return 0;
  if (buf == nullptr || p.command->size() >= size) return 0;
  std::memcpy(buf, p.command->data(), p.command->size());
  buf[p.command->size()] = '\0';
  return static_cast<int>(p.command->size());
}

int FakeHost::proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) {
  note("proc_pid_rusage " + std::to_string(pid));
  std::lock_guard<std::mutex> lock(mu_);
  maybe_kill_on_query(pid);
  Live* l = live(pid);
  if (l == nullptr) return -1;
  const FakeProcess& p = l->process;
  if (p.rusage_result) return *p.rusage_result;
  const bool readable = flavor == kRusageInfoV3Readable;
  if ((flavor != kRusageInfoV3 && !readable) || info == nullptr) return -1;
  if (p.io_denied && !readable) return -1;
  *info = p.rusage;
  info->ri_proc_start_abstime = p.start_time;
  if (p.io_denied) {
    info->ri_diskio_bytesread = 0;
    info->ri_diskio_byteswritten = 0;
    info->ri_reserved[0] = kRusageDeniedIo;
  }
  return 0;
}

uint32_t FakeHost::geteuid() {
  note("geteuid");
  std::lock_guard<std::mutex> lock(mu_);
  return euid_;
}

void FakeHost::set_euid(uint32_t euid) {
  std::lock_guard<std::mutex> lock(mu_);
  euid_ = euid;
}

void FakeHost::set_netstats(NetStats* netstats) {
  std::lock_guard<std::mutex> lock(mu_);
  netstats_ = netstats;
}

NetStats* FakeHost::netstats() {
  std::lock_guard<std::mutex> lock(mu_);
  return netstats_;
}

void FakeHost::add_exit(const ExitedTask& exit) {
  std::lock_guard<std::mutex> lock(mu_);
  exits_.push_back(exit);
}

void FakeHost::add_lost_exits(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  lost_exits_ += n;
}

kern_return_t FakeHost::exits_watch(size_t buffer_bytes) {
  (void)buffer_bytes;
  std::lock_guard<std::mutex> lock(mu_);
  watching_exits_ = true;
  return kSuccess;
}

kern_return_t FakeHost::exits_take(std::vector<ExitedTask>* out, uint64_t* lost) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!watching_exits_) return kNotSupported;
  out->insert(out->end(), exits_.begin(), exits_.end());
  exits_.clear();
  *lost += lost_exits_;
  lost_exits_ = 0;
  return kSuccess;
}

void FakeHost::set_energy_source(const EnergySourceInfo& info) {
  std::lock_guard<std::mutex> lock(mu_);
  energy_ = info;
}

void FakeHost::energy_source(EnergySourceInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  *info = energy_;
}

// --- Log and accounting ----------------------------------------------------------

std::vector<std::string> FakeHost::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void FakeHost::clear_log() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

size_t FakeHost::calls(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const std::string& line : log_) {
    std::string_view called = std::string_view(line).substr(0, line.find(' '));
    n += called == name;
  }
  return n;
}

size_t FakeHost::live_handles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.size();
}

size_t FakeHost::live_task_lists() const {
  std::lock_guard<std::mutex> lock(mu_);
  return task_lists_.size();
}

size_t FakeHost::ignored_deallocations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ignored_deallocations_;
}

// --- Clock --------------------------------------------------------------------

uint64_t FakeHost::absolute_time() {
  note("absolute_time");
  std::lock_guard<std::mutex> lock(mu_);
  return clock_;
}

void FakeHost::set_time(uint64_t now) {
  if (now == 0) {
    dispatcher_->fail("the clock never reads 0");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  clock_ = now;
}

void FakeHost::advance(uint64_t delta) {
  uint64_t now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now = clock_ + delta;
  }
  set_time(now);
}

uint64_t FakeHost::time() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_;
}

// --- Calls ------------------------------------------------------------------------

// Every answer is the script's, read afresh: a call has nothing to keep.
void FakeHost::call_begin(uint64_t) {}

void FakeHost::call_end() {}

// --- Diagnostics ------------------------------------------------------------------

void FakeHost::write_diagnostic(const char* text, size_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  diagnostics_.append(text, len);
  ++diagnostic_writes_;
}

std::string FakeHost::diagnostics() const {
  std::lock_guard<std::mutex> lock(mu_);
  return diagnostics_;
}

size_t FakeHost::diagnostic_writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return diagnostic_writes_;
}

void FakeHost::clear_diagnostics() {
  std::lock_guard<std::mutex> lock(mu_);
  diagnostics_.clear();
  diagnostic_writes_ = 0;
}

// --- Dispatch -------------------------------------------------------------------

std::unique_ptr<Queue> FakeHost::queue_create(const char* label) {
  return dispatcher_->make_queue(label);
}

std::unique_ptr<Semaphore> FakeHost::semaphore_create(long value) {
  return dispatcher_->make_semaphore(value);
}

size_t FakeHost::drain() { return dispatcher_->drain(); }
bool FakeHost::run_next() { return dispatcher_->run_next(); }
size_t FakeHost::pending_closures() const { return dispatcher_->pending(); }
std::vector<std::string> FakeHost::queue_labels() const { return dispatcher_->queue_labels(); }
std::vector<long> FakeHost::semaphore_values() const { return dispatcher_->semaphore_values(); }

void FakeHost::set_failure_handler(FailureHandler handler) {
  dispatcher_->set_failure_handler(std::move(handler));
}

}  // namespace tavo::host::fake
