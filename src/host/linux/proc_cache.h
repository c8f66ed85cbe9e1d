// Open descriptors of /proc/<pid>/stat and /proc/<pid>/io kept from one
// query to the next, with the last reading of stat; for processes sampled
// one by one, a pidfd as well.
//
// A descriptor of a /proc/<pid> file stays bound to the process it was opened
// for: once that process has been reaped, reads fail with ESRCH, even after
// its pid has been given to another process. So a successful read through a
// cached descriptor is both fresh data and proof of who it is from. A pidfd
// is bound the same way, and polling it tells a running process from an
// exited one without reading anything.
//
// The cache holds at most a budget of descriptors; entries are evicted when
// their process has gone, when a pass no longer lists them, or least recently
// used first when the budget is reached. An entry in use is pinned: eviction
// then only unlinks it, and its descriptors are closed with the last pin.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/linux/proc_parse.h"
#include "host/linux/task_table.h"
#include "host/linux/taskstats_client.h"

namespace tavo::host::linux_backend {

// Which query may still use a reading: each takes its bit once, so a reading
// serves one sample and never a later one.
enum ReadingUse : uint8_t {
  kUsePid = 1,
  kUsePath = 2,
  kUsePower = 4,
  kUseWait = 8,
  kUseRusage = 16,
};

struct CachedTask {
  // Fixed from creation.
  TaskIdentity id;
  bool kthread = false;
  int stat_fd = -1;
  int io_fd = -1;  // -1 when io could not be opened (another user's process)
  // A pidfd, kept for entries that task_for_pid uses: polling it shows the
  // process still runs at a fraction of a stat read. Set once, under the
  // cache's mutex; -1 when none.
  int pidfd = -1;

  // Guarded by the cache's mutex.
  uint64_t dir_ino = 0;  // inode of /proc/<pid> as a listing saw it; 0 unknown
  StatFields stat;       // the last reading
  uint64_t stat_ns = 0;  // when that read started
  uint8_t stat_uses = 0;
  // Counters from a listing's batch. Pending until a stat read that started
  // after the reply shows the process still held its pid; then confirmed.
  TaskstatsCounters counters;
  bool counters_pending = false;
  uint64_t counters_ns = 0;  // when the reply came
  uint8_t counter_uses = 0;
  // What the power query through an own handle (task_for_pid) read, for
  // the wait query through the same handle; kNullPort when none. The
  // sampler makes both queries of one sample through that handle and
  // releases it before the sample ends.
  port_t sample_port = kNullPort;
  TaskstatsCounters sample_counters;
  uint64_t sample_ns = 0;
  bool has_path = false;
  std::string path;
  uint64_t path_sig[4] = {};
  uint64_t seen_pass = 0;
  uint64_t used_ns = 0;
  uint64_t created_ns = 0;

  // The cache's own bookkeeping.
  int pins = 0;
  bool linked = false;
  CachedTask* prev = nullptr;
  CachedTask* next = nullptr;
};

class ProcCache {
 public:
  // A pinned entry; unpins (and closes a detached entry) when it goes.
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

  // At most `max_fds` descriptors are held from now on (two or three per entry).
  void set_budget(size_t max_fds);

  Pin find(int32_t pid, uint64_t now_ns);
  bool contains(int32_t pid) const;
  // A new entry that takes the descriptors. Kept in the cache when the budget
  // allows (replacing an older entry of the pid), else detached: used through
  // the pin alone and closed with it. Null only when out of memory (the
  // descriptors are then closed).
  Pin insert(const TaskIdentity& id, bool kthread, int stat_fd, int io_fd, uint64_t pass,
             uint64_t now_ns);
  // Gives `fd` (a pidfd of the entry's process) to a kept entry when the
  // budget allows, else closes it. The entry's pidfd, or -1.
  int attach_pidfd(CachedTask* task, int fd);
  // The entry's pidfd, or -1; open while the entry is pinned.
  int pidfd(const CachedTask* task) const;
  // No later find returns the entry.
  void evict(CachedTask* task);
  // Evicts every entry not seen in `pass`.
  void sweep(uint64_t pass);
  // Evicts everything (a shortage of descriptors).
  void clear();
  // Pins every kernel-thread entry seen in `pass` (`out` must have room).
  void pin_kthreads(uint64_t pass, std::vector<Pin>* out);

  std::mutex& mutex() { return mu_; }
  size_t size() const;
  // How many times clear() has run: a change means entries went missing.
  uint64_t clears() const;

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
  uint64_t clears_ = 0;
};

}  // namespace tavo::host::linux_backend
