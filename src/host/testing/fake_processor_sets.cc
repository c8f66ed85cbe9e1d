#include <algorithm>
#include <cstdlib>

#include "host/testing/fake_host.h"

namespace tavo::host::fake {

void FakeHost::set_host_port(port_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  host_port_ = port;
}

void FakeHost::set_processor_set_count(uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  set_names_.clear();
  for (uint32_t i = 0; i < count; ++i) set_names_.push_back(processor_set_name(i));
}

void FakeHost::set_host_processor_sets_result(kern_return_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  host_processor_sets_result_ = code;
}

void FakeHost::set_processor_set_priv_result(uint32_t set, kern_return_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  priv_results_[set] = code;
}

void FakeHost::set_processor_set_tasks_result(uint32_t set, kern_return_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_results_[set] = code;
}

void FakeHost::set_task_list(uint32_t set, std::vector<int32_t> pids) {
  std::lock_guard<std::mutex> lock(mu_);
  task_lists_chosen_[set] = std::move(pids);
}

int FakeHost::set_of_priv(port_t pset) const {
  for (size_t i = 0; i < set_names_.size(); ++i)
    if (processor_set_priv(static_cast<uint32_t>(i)) == pset) return static_cast<int>(i);
  return -1;
}

port_t FakeHost::host_self() {
  note("host_self");
  std::lock_guard<std::mutex> lock(mu_);
  return host_port_;
}

kern_return_t FakeHost::host_processor_sets(port_t host, const port_t** names, uint32_t* count) {
  note("host_processor_sets " + std::to_string(host));
  std::lock_guard<std::mutex> lock(mu_);
  if (host_processor_sets_result_ != kSuccess) return host_processor_sets_result_;
  if (host == kNullPort || host != host_port_) return kInvalidArgument;
  *names = set_names_.data();
  *count = static_cast<uint32_t>(set_names_.size());
  return kSuccess;
}

kern_return_t FakeHost::host_processor_set_priv(port_t host, port_t name, port_t* priv) {
  note("host_processor_set_priv " + std::to_string(host) + " " + std::to_string(name));
  std::lock_guard<std::mutex> lock(mu_);
  if (host == kNullPort || host != host_port_) return kInvalidArgument;
  for (uint32_t i = 0; i < set_names_.size(); ++i) {
    if (set_names_[i] != name) continue;
    auto forced = priv_results_.find(i);
    if (forced != priv_results_.end() && forced->second != kSuccess) return forced->second;
    *priv = processor_set_priv(i);
    return kSuccess;
  }
  return kInvalidArgument;
}

kern_return_t FakeHost::processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) {
  note("processor_set_tasks " + std::to_string(pset));
  std::lock_guard<std::mutex> lock(mu_);
  int set = set_of_priv(pset);
  if (set < 0) return kInvalidArgument;  // a name port lists nothing
  auto forced = tasks_results_.find(static_cast<uint32_t>(set));
  if (forced != tasks_results_.end() && forced->second != kSuccess) return forced->second;

  std::vector<std::pair<int32_t, uint64_t>> listed;  // pid, serial
  auto chosen = task_lists_chosen_.find(static_cast<uint32_t>(set));
  if (chosen != task_lists_chosen_.end()) {
    for (int32_t pid : chosen->second) {
      Live* l = live(pid);
      listed.emplace_back(pid, l ? l->serial : 0);
    }
  } else if (set == 0) {
    for (const auto& [pid, l] : processes_) listed.emplace_back(pid, l.serial);
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
  }

  size_t bytes = listed.size() * sizeof(port_t);
  // An empty list is still memory of its own, released like any other.
  auto* list = static_cast<port_t*>(std::malloc(bytes ? bytes : 1));
  if (list == nullptr) return kNoMemory;
  for (size_t i = 0; i < listed.size(); ++i) list[i] = new_handle(listed[i].first, listed[i].second);
  task_lists_[list] = bytes;
  *tasks = list;
  *count = static_cast<uint32_t>(listed.size());
  return kSuccess;
}

void FakeHost::vm_deallocate(void* addr, size_t bytes) {
  note("vm_deallocate " + std::to_string(bytes));
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = task_lists_.find(addr);
    if (it == task_lists_.end()) {
      problem = "vm_deallocate of memory that is not a live task list";
    } else if (it->second != bytes) {
      problem = "vm_deallocate of " + std::to_string(bytes) + " bytes for a task list of " +
                std::to_string(it->second);
    } else {
      std::free(const_cast<void*>(it->first));
      task_lists_.erase(it);
    }
  }
  if (!problem.empty()) dispatcher_->fail(problem);
}

}  // namespace tavo::host::fake
