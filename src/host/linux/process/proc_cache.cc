#include "host/linux/process/proc_cache.h"

#include <unistd.h>

#include <new>

namespace tavo::host::linux_backend {
namespace {

// An entry no pass lists (single samples only) may give way after this long.
constexpr uint64_t kIdleEvictNs = 2'000'000'000;

size_t fd_count(const CachedTask* t) {
  size_t n = static_cast<size_t>(t->stat_fd >= 0);
  for (int fd : t->kept_fds) n += static_cast<size_t>(fd >= 0);
  return n;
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
  for (int fd : t->kept_fds)
    if (fd >= 0) ::close(fd);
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

size_t ProcCache::descriptors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fds_;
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

bool ProcCache::insert(const ProcessInstance& id, bool kthread, uint64_t dir_ino, int* stat_fd,
                       int* io_fd, uint64_t pass, uint64_t now_ns) {
  const size_t need = 1 + static_cast<size_t>(*io_fd >= 0);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_pid_.find(id.pid);
  if (it != by_pid_.end()) unlink_locked(it->second);
  // The least recently used entry gives way only if no recent pass saw it.
  while (fds_ + need > max_fds_ && tail_ != nullptr && tail_->pins == 0 &&
         (tail_->seen_pass + 1 < pass || now_ns - tail_->used_ns > kIdleEvictNs))
    unlink_locked(tail_);
  if (fds_ + need > max_fds_) return false;
  CachedTask* t = new (std::nothrow) CachedTask;
  if (t == nullptr) return false;
  try {
    by_pid_.emplace(id.pid, t);
  } catch (const std::bad_alloc&) {
    delete t;
    return false;
  }
  t->id = id;
  t->kthread = kthread;
  t->stat_fd = *stat_fd;
  t->kept_fds[static_cast<int>(KeptFile::io)] = *io_fd;
  t->dir_ino = dir_ino;
  t->seen_pass = pass;
  t->used_ns = now_ns;
  t->linked = true;
  *stat_fd = -1;
  *io_fd = -1;
  fds_ += need;
  t->next = head_;
  if (head_) head_->prev = t;
  head_ = t;
  if (tail_ == nullptr) tail_ = t;
  return true;
}

int ProcCache::attach(CachedTask* task, KeptFile file, int* fd) {
  std::lock_guard<std::mutex> lock(mu_);
  int& kept = task->kept_fds[static_cast<int>(file)];
  if (kept < 0 && task->linked && *fd >= 0 && fds_ + 1 <= max_fds_) {
    kept = *fd;
    *fd = -1;
    ++fds_;
  }
  return kept;
}

int ProcCache::kept_fd(const CachedTask* task, KeptFile file) const {
  std::lock_guard<std::mutex> lock(mu_);
  return task->kept_fds[static_cast<int>(file)];
}

void ProcCache::seen(CachedTask* task, uint64_t pass, uint64_t dir_ino) {
  std::lock_guard<std::mutex> lock(mu_);
  task->seen_pass = pass;
  task->dir_ino = dir_ino;
}

uint64_t ProcCache::dir_ino(const CachedTask* task) const {
  std::lock_guard<std::mutex> lock(mu_);
  return task->dir_ino;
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

void ProcCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  while (tail_ != nullptr) unlink_locked(tail_);
}

}  // namespace tavo::host::linux_backend
