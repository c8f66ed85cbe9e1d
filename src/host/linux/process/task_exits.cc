#include "host/linux/process/task_exits.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string_view>

#include "host/linux/process/task_exit_record.h"
#include "task_exits.skel.h"

namespace tavo::host::linux_backend {

std::unique_ptr<TaskExitWatcher> TaskExitWatcher::open(size_t buffer_bytes, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  std::unique_ptr<TaskExitWatcher> w(new (std::nothrow) TaskExitWatcher);
  if (!w) {
    *why = "out of memory";
    return nullptr;
  }
  w->skel_ = task_exits__open();
  if (w->skel_ == nullptr) {
    *why = "the exit hook could not be opened";
    return nullptr;
  }
  // A ring buffer is a power of two pages, at least one.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t want = buffer_bytes == 0 ? kDefaultBufferBytes : buffer_bytes;
  size_t bytes = page;
  while (bytes < want && bytes < (size_t{1} << 30)) bytes <<= 1;
  if (bpf_map__set_max_entries(w->skel_->maps.exits, static_cast<uint32_t>(bytes)) != 0 ||
      task_exits__load(w->skel_) != 0) {
    *why = "the kernel refused the exit hook (it needs sched_process_exit with group_dead)";
    return nullptr;
  }
  // The last switch first: no exit waits for a switch nobody watches.
  w->switch_link_ = bpf_program__attach(w->skel_->progs.task_gone);
  w->link_ = w->switch_link_ == nullptr ? nullptr : bpf_program__attach(w->skel_->progs.task_exit);
  if (w->link_ == nullptr) {
    *why = "the kernel refused to attach the exit hook";
    return nullptr;
  }
  w->ring_ = ring_buffer__new(bpf_map__fd(w->skel_->maps.exits), &TaskExitWatcher::on_record,
                              w.get(), nullptr);
  if (w->ring_ == nullptr) {
    *why = "the exit hook's ring buffer could not be mapped";
    return nullptr;
  }
  return w;
}

TaskExitWatcher::~TaskExitWatcher() {
  if (ring_ != nullptr) ring_buffer__free(ring_);
  if (link_ != nullptr) bpf_link__destroy(link_);
  if (switch_link_ != nullptr) bpf_link__destroy(switch_link_);
  if (skel_ != nullptr) task_exits__destroy(skel_);
}

int TaskExitWatcher::on_record(void* self, void* data, size_t size) {
  auto* w = static_cast<TaskExitWatcher*>(self);
  if (size < sizeof(uint64_t)) {
    ++w->unreadable_;
    return 0;
  }
  uint64_t exit_ns;
  std::memcpy(&exit_ns, data, sizeof exit_ns);
  const size_t head = offsetof(tavo_exit_record, task);
  TaskRecord r;
  // The record's size says how much of its name is meant; the rest of the
  // reservation is padding.
  tavo_task_record t;
  if (size - head < TAVO_TASK_RECORD_HEAD) {
    ++w->unreadable_;
    return 0;
  }
  std::memcpy(&t, static_cast<const char*>(data) + head, TAVO_TASK_RECORD_HEAD);
  TaskRecordReader one(std::string_view(static_cast<const char*>(data) + head,
                                        t.size <= size - head ? t.size : size - head));
  if (!one.next(&r)) {
    ++w->unreadable_;
    return 0;
  }
  (*w->take_)(r, exit_ns);
  return 0;
}

bool TaskExitWatcher::drain(const Take& take) {
  take_ = &take;
  int n = ring_buffer__consume(ring_);
  take_ = nullptr;
  return n >= 0;
}

uint64_t TaskExitWatcher::lost() const {
  return __atomic_load_n(&skel_->bss->lost_exits, __ATOMIC_RELAXED) + unreadable_;
}

}  // namespace tavo::host::linux_backend
