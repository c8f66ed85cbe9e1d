#include "host/testing/fake_process_source.h"

#include <cstring>

namespace tavo::host::fake {

int32_t FakeProcessSource::start(const std::string& path) {
  int32_t pid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (processes_.count(next_pid_) != 0 || threads_.count(next_pid_) != 0) ++next_pid_;
    pid = next_pid_++;
  }
  return start_on(pid, path);
}

int32_t FakeProcessSource::start_on(int32_t pid, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid <= 0 || processes_.count(pid) != 0 || threads_.count(pid) != 0) return -1;
  Process p;
  p.id = ProcessInstance{pid, 0, next_start_++};
  p.path = path;
  const size_t slash = path.rfind('/');
  p.command = path.substr(slash == std::string::npos ? 0 : slash + 1, 15);
  p.counters.start_ns = clock_;
  processes_[pid] = p;
  return pid;
}

int32_t FakeProcessSource::add_thread(int32_t leader) {
  std::lock_guard<std::mutex> lock(mu_);
  while (processes_.count(next_pid_) != 0 || threads_.count(next_pid_) != 0) ++next_pid_;
  threads_[next_pid_] = leader;
  return next_pid_++;
}

ProcessCounters* FakeProcessSource::counters(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second.counters;
}

void FakeProcessSource::exit(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  if (it != processes_.end()) it->second.exited = true;
  std::erase_if(threads_, [&](const auto& t) { return t.second == pid; });
}

void FakeProcessSource::reap(int32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  processes_.erase(pid);
  std::erase_if(threads_, [&](const auto& t) { return t.second == pid; });
}

kern_return_t FakeProcessSource::list(uint32_t, bool with_kernel, ProcessListing* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  for (const auto& [pid, p] : processes_) {
    out->instances.push_back(p.id);
    out->counters.push_back(p.counters);
    out->results.push_back(kSuccess);
  }
  if (with_kernel) {
    out->kernel = kernel_;
    out->kernel_result = kSuccess;
  }
  return kSuccess;
}

kern_return_t FakeProcessSource::read(int32_t pid, const ProcessInstance* expect, uint32_t,
                                      ProcessInstance* found, ProcessCounters* out) {
  if (pid <= 0) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return kGone;
  if (expect != nullptr && !same_process(*expect, it->second.id)) return kGone;
  *found = it->second.id;
  *out = it->second.counters;
  return kSuccess;
}

const FakeProcessSource::Process* FakeProcessSource::find(const ProcessInstance& p) const {
  auto it = processes_.find(p.pid);
  if (it == processes_.end() || !same_process(it->second.id, p)) return nullptr;
  return &it->second;
}

int FakeProcessSource::copy(const std::string& text, char* buf, uint32_t size) {
  if (text.empty() || text.size() + 1 > size) return 0;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return static_cast<int>(text.size());
}

int FakeProcessSource::executable_path(const ProcessInstance& p, char* buf, uint32_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  const Process* found = find(p);
  if (found == nullptr) return -1;
  return found->exited ? 0 : copy(found->path, buf, size);
}

int FakeProcessSource::command_name(const ProcessInstance& p, char* buf, uint32_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  const Process* found = find(p);
  return found == nullptr ? -1 : copy(found->command, buf, size);
}

kern_return_t FakeProcessSource::kernel_totals(uint32_t, ProcessCounters* out) {
  std::lock_guard<std::mutex> lock(mu_);
  *out = kernel_;
  return kSuccess;
}

uint64_t FakeProcessSource::clock_ns() {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_ += 1000;
}

}  // namespace tavo::host::fake
