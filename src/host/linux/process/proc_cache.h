// Open descriptors of /proc/<pid>/stat, io and status kept from one read
// of a process to the next: descriptors, never readings.
//
// A descriptor of a /proc/<pid> file stays bound to the process it was opened
// for: once that process has been reaped, reads fail with ESRCH, even after
// its pid has been given to another process. So a successful read through a
// kept descriptor is both fresh data and proof of who it is from.
//
// The cache holds at most a budget of descriptors. It resists cyclic scans: a
// new entry never displaces one that the current or the last pass saw, so a
// pass over more processes than fit keeps the same ones cached and reads the
// rest with one open, read and close each. Entries go when their process has
// gone, when a pass no longer lists them, or when the caller runs short of
// descriptors (clear). An entry in use is pinned: eviction then only unlinks
// it, and its descriptors are closed with the last pin.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "host/process_source.h"

namespace tavo::host::linux_backend {

// The files an entry keeps beside stat, each opened when first read.
enum class KeptFile { io, status, count_ };

struct CachedTask {
  // Fixed from creation.
  ProcessInstance id;
  bool kthread = false;
  int stat_fd = -1;

  // Guarded by the cache's mutex.
  int kept_fds[static_cast<int>(KeptFile::count_)] = {-1, -1};  // each set once
  uint64_t dir_ino = 0;  // inode of /proc/<pid> as a listing saw it; 0 unknown
  uint64_t seen_pass = 0;
  uint64_t used_ns = 0;

  // The cache's own bookkeeping.
  int pins = 0;
  bool linked = false;
  CachedTask* prev = nullptr;
  CachedTask* next = nullptr;
};

class ProcCache {
 public:
  // A pinned entry; unpins (and closes an unlinked entry) when it goes.
  class Pin {
   public:
    Pin() = default;
    Pin(ProcCache* cache, CachedTask* task) : cache_(cache), task_(task) {}
    ~Pin() { reset(); }
    Pin(Pin&& o) noexcept : cache_(o.cache_), task_(o.task_) { o.task_ = nullptr; }
    Pin& operator=(Pin&& o) noexcept {
      if (this != &o) {
        reset();
        cache_ = o.cache_;
        task_ = o.task_;
        o.task_ = nullptr;
      }
      return *this;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    CachedTask* operator->() const { return task_; }
    CachedTask* get() const { return task_; }
    explicit operator bool() const { return task_ != nullptr; }
    void reset();

   private:
    ProcCache* cache_ = nullptr;
    CachedTask* task_ = nullptr;
  };

  ProcCache() = default;
  ~ProcCache();
  ProcCache(const ProcCache&) = delete;
  ProcCache& operator=(const ProcCache&) = delete;

  // At most `max_fds` descriptors are held from now on.
  void set_budget(size_t max_fds);

  // The entry of `pid`, marked used.
  Pin find(int32_t pid, uint64_t now_ns);
  // Keeps a new entry that takes `*stat_fd` (and `*io_fd` if not -1), setting
  // them to -1, when the budget has room without displacing an entry seen in
  // `pass` or the one before; replaces an older entry of the pid. False (the
  // descriptors stay the caller's) otherwise.
  bool insert(const ProcessInstance& id, bool kthread, uint64_t dir_ino, int* stat_fd,
              int* io_fd, uint64_t pass, uint64_t now_ns);
  // Gives `*fd` (that file of the entry's process) to a kept entry without
  // one when the budget allows, setting it to -1. The entry's descriptor of
  // the file, or -1.
  int attach(CachedTask* task, KeptFile file, int* fd);
  int kept_fd(const CachedTask* task, KeptFile file) const;
  // Marks the entry seen by `pass`; its listed directory inode.
  void seen(CachedTask* task, uint64_t pass, uint64_t dir_ino);
  uint64_t dir_ino(const CachedTask* task) const;
  // No later find returns the entry.
  void evict(CachedTask* task);
  // Evicts every entry not seen in `pass`.
  void sweep(uint64_t pass);
  // Evicts everything: the caller is short of descriptors.
  void clear();

  size_t size() const;
  size_t descriptors() const;

 private:
  void unlink_locked(CachedTask* t);
  void unpin(CachedTask* t);
  static void destroy(CachedTask* t);

  mutable std::mutex mu_;
  std::unordered_map<int32_t, CachedTask*> by_pid_;
  CachedTask* head_ = nullptr;  // most recently used
  CachedTask* tail_ = nullptr;
  size_t max_fds_ = 0;
  size_t fds_ = 0;  // held by kept entries
};

}  // namespace tavo::host::linux_backend
