#include "host/linux/proc_cache.h"

#include <unistd.h>

#include <new>

namespace tavo::host::linux_backend {
namespace {

// An entry older than this is fair game for eviction even within a pass.
constexpr uint64_t kIdleEvictNs = 2'000'000'000;

size_t fd_count(const CachedTask* t) {
  return static_cast<size_t>(t->stat_fd >= 0) + static_cast<size_t>(t->io_fd >= 0) +
         static_cast<size_t>(t->pidfd >= 0);
}

}  // namespace

void ProcCache::Pin::reset() {
  if (task_ != nullptr) cache_->unpin(task_);
  task_ = nullptr;
}

ProcCache::~ProcCache() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [pid, t] : by_pid_) destroy(t);
  by_pid_.clear();
}

void ProcCache::destroy(CachedTask* t) {
  if (t->stat_fd >= 0) ::close(t->stat_fd);
  if (t->io_fd >= 0) ::close(t->io_fd);
  if (t->pidfd >= 0) ::close(t->pidfd);
  delete t;
}

void ProcCache::set_budget(size_t max_fds) {
  std::lock_guard<std::mutex> lock(mu_);
  max_fds_ = max_fds;
  while (fds_ > max_fds_ && tail_ != nullptr) unlink_locked(tail_);
}

size_t ProcCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_pid_.size();
}

void ProcCache::unlink_locked(CachedTask* t) {
  if (!t->linked) return;
  auto it = by_pid_.find(t->id.pid);
  if (it != by_pid_.end() && it->second == t) by_pid_.erase(it);
  if (t->prev) t->prev->next = t->next;
  if (t->next) t->next->prev = t->prev;
  if (head_ == t) head_ = t->next;
  if (tail_ == t) tail_ = t->prev;
  t->prev = t->next = nullptr;
  t->linked = false;
  fds_ -= fd_count(t);
  if (t->pins == 0) destroy(t);
}

void ProcCache::unpin(CachedTask* t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (--t->pins == 0 && !t->linked) destroy(t);
}

ProcCache::Pin ProcCache::find(int32_t pid, uint64_t now_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return Pin();
  CachedTask* t = it->second;
  ++t->pins;
  t->used_ns = now_ns;
  if (head_ != t) {  // to the front of the recency list
    if (t->prev) t->prev->next = t->next;
    if (t->next) t->next->prev = t->prev;
    if (tail_ == t) tail_ = t->prev;
    t->prev = nullptr;
    t->next = head_;
    if (head_) head_->prev = t;
    head_ = t;
    if (tail_ == nullptr) tail_ = t;
  }
  return Pin(this, t);
}

bool ProcCache::contains(int32_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  return by_pid_.count(pid) != 0;
}

ProcCache::Pin ProcCache::insert(const TaskIdentity& id, bool kthread, int stat_fd, int io_fd,
                                 uint64_t pass, uint64_t now_ns) {
  CachedTask* t = new (std::nothrow) CachedTask;
  if (t == nullptr) {
    if (stat_fd >= 0) ::close(stat_fd);
    if (io_fd >= 0) ::close(io_fd);
    return Pin();
  }
  t->id = id;
  t->kthread = kthread;
  t->stat_fd = stat_fd;
  t->io_fd = io_fd;
  t->seen_pass = pass;
  t->used_ns = now_ns;
  t->created_ns = now_ns;
  t->pins = 1;

  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(id.pid);
  if (it != by_pid_.end()) unlink_locked(it->second);
  const size_t need = fd_count(t);
  while (fds_ + need > max_fds_ && tail_ != nullptr &&
         (tail_->seen_pass != pass || now_ns - tail_->used_ns > kIdleEvictNs))
    unlink_locked(tail_);
  if (fds_ + need > max_fds_) return Pin(this, t);  // detached
  try {
    by_pid_.emplace(id.pid, t);
  } catch (const std::bad_alloc&) {
    return Pin(this, t);
  }
  t->linked = true;
  fds_ += need;
  t->next = head_;
  if (head_) head_->prev = t;
  head_ = t;
  if (tail_ == nullptr) tail_ = t;
  return Pin(this, t);
}

int ProcCache::attach_pidfd(CachedTask* task, int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (task->pidfd < 0 && task->linked && fds_ + 1 <= max_fds_) {
    task->pidfd = fd;
    ++fds_;
  } else if (fd >= 0) {
    ::close(fd);
  }
  return task->pidfd;
}

int ProcCache::pidfd(const CachedTask* task) const {
  std::lock_guard<std::mutex> lock(mu_);
  return task->pidfd;
}

void ProcCache::evict(CachedTask* task) {
  std::lock_guard<std::mutex> lock(mu_);
  unlink_locked(task);
}

void ProcCache::sweep(uint64_t pass) {
  std::lock_guard<std::mutex> lock(mu_);
  for (CachedTask* t = head_; t != nullptr;) {
    CachedTask* next = t->next;
    if (t->seen_pass != pass) unlink_locked(t);
    t = next;
  }
}

uint64_t ProcCache::clears() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clears_;
}

void ProcCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ++clears_;
  while (tail_ != nullptr) unlink_locked(tail_);
}

void ProcCache::pin_kthreads(uint64_t pass, std::vector<Pin>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (CachedTask* t = head_; t != nullptr; t = t->next) {
    if (!t->kthread || t->seen_pass != pass || out->size() == out->capacity()) continue;
    ++t->pins;
    out->emplace_back(this, t);
  }
}

}  // namespace tavo::host::linux_backend
