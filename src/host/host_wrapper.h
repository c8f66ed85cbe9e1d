// A Host that forwards every call to another one. Subclasses override the
// calls they count or make fail, on either backend.
#pragma once

#include "host/host.h"

namespace tavo::host {

class HostWrapper : public Host {
 public:
  explicit HostWrapper(Host* target) : target_(target) {}
  Host* target() const { return target_; }

  kern_return_t task_for_pid(int32_t pid, port_t* task) override {
    return target_->task_for_pid(pid, task);
  }
  kern_return_t pid_for_task(port_t task, int32_t* pid) override {
    return target_->pid_for_task(task, pid);
  }
  kern_return_t task_info(port_t task, int flavor, void* info, uint32_t* count) override {
    return target_->task_info(task, flavor, info, count);
  }
  void port_deallocate(port_t port) override { target_->port_deallocate(port); }
  const char* error_string(kern_return_t code) override { return target_->error_string(code); }
  int proc_pidpath(int32_t pid, char* buf, uint32_t size) override {
    return target_->proc_pidpath(pid, buf, size);
  }
  int proc_pid_rusage(int32_t pid, int flavor, RusageInfoV3* info) override {
    return target_->proc_pid_rusage(pid, flavor, info);
  }
  uint32_t geteuid() override { return target_->geteuid(); }
  port_t host_self() override { return target_->host_self(); }
  kern_return_t host_processor_sets(port_t host, const port_t** names, uint32_t* count) override {
    return target_->host_processor_sets(host, names, count);
  }
  kern_return_t host_processor_set_priv(port_t host, port_t name, port_t* priv) override {
    return target_->host_processor_set_priv(host, name, priv);
  }
  kern_return_t processor_set_tasks(port_t pset, port_t** tasks, uint32_t* count) override {
    return target_->processor_set_tasks(pset, tasks, count);
  }
  void vm_deallocate(void* addr, size_t bytes) override { target_->vm_deallocate(addr, bytes); }
  uint64_t absolute_time() override { return target_->absolute_time(); }
  std::unique_ptr<Queue> queue_create(const char* label) override {
    return target_->queue_create(label);
  }
  std::unique_ptr<Semaphore> semaphore_create(long value) override {
    return target_->semaphore_create(value);
  }
  NetStats* netstats() override { return target_->netstats(); }
  void write_diagnostic(const char* text, size_t len) override {
    target_->write_diagnostic(text, len);
  }

 private:
  Host* target_;
};

}  // namespace tavo::host
