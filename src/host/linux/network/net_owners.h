// Owners of sockets: no sock_diag attribute names a process, so socket inodes
// are matched against the descriptors in <proc>/<pid>/fd ("socket:[inode]").
//
// The cache remembers which descriptors are sockets, and reads again only
// what may hold a socket it does not know yet: descriptor numbers that are
// new, that are no socket (a file may have been closed and its number reused
// for a socket), or that pointed at a socket that has gone since. A lookup
// reads processes in two rings, as far as the wanted sockets' levels allow:
//   level 0: new processes, processes whose count of open descriptors
//            changed, and processes that gained a socket lately;
//   level 1: every other process as well.
// A socket not found is looked for at level 1 at the next query, while it
// lives: most are found at level 0, and one that closed meanwhile costs no
// wider search. With nothing wanted nothing is read at all.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavo::host::linux_backend {

// A directory entry name of decimal digits only (a pid, a descriptor number;
// leading zeros pass), at most INT32_MAX.
bool parse_entry_number(const char* name, int64_t* out);
// "socket:[123]" -> 123; 0 for anything else.
uint32_t parse_socket_link(const char* link, size_t len);
// Field 22 (start time in clock ticks) of a /proc/<pid>/stat text. Fails
// exactly where parse_stat does, so a cut or overlong number is never taken.
bool parse_stat_start_time(std::string_view text, uint64_t* ticks);
// The start time (clock ticks since boot) of the process now on `pid`, 0
// when there is none.
uint64_t process_start_ticks(const std::string& proc_root, int32_t pid);

class OwnerCache {
 public:
  struct Stats {
    uint64_t scans = 0;    // lookups that read any descriptor
    uint64_t fd_dirs = 0;  // descriptor directories listed
    uint64_t links = 0;    // descriptors read (readlink)
  };

  explicit OwnerCache(std::string proc_root = "/proc");

  struct Wanted {
    uint32_t inode;
    int level;  // 0 or 1, above
  };
  static constexpr int kLevels = 2;

  // Finds an owner for each wanted inode among the processes its level
  // reaches: the newest holder (latest start time) of those found. `live`
  // tells whether an inode is still a socket the framework watches. True
  // when every listed process was new and read (the first lookup): an inode
  // not found then has no owner that a later lookup could find.
  bool resolve(const std::vector<Wanted>& wanted, const std::function<bool(uint32_t)>& live,
               std::unordered_map<uint32_t, int32_t>* owners);

  // Whether `pid` is still listed under the proc root.
  bool alive(int32_t pid) const;
  // The start time (clock ticks since boot) of the process now on `pid`, 0
  // when there is none; read afresh, as the pid may have been reused.
  uint64_t current_start(int32_t pid) const;
  // current_start() of an owner that resolve() just gave; the cache takes it.
  uint64_t owner_start(int32_t pid);

  const Stats& stats() const { return stats_; }

 private:
  struct Process {
    uint64_t start_time = 0;  // 0 until needed
    uint32_t generation = 0;
    uint32_t last_found = 0;  // generation that last found a wanted socket here
    int64_t open_fds = -1;    // count of open descriptors at the last read
    // Descriptor number -> socket inode, 0 for a descriptor that is no socket.
    std::unordered_map<int, uint32_t> fds;
    std::unordered_map<int, uint32_t> seen;  // the listing being read
  };
  struct Holder {
    int32_t pid;
    Process* process;
  };

  std::vector<int32_t> list_pids() const;
  // Lists the descriptors of `pid`, reading the links the cache cannot
  // vouch for; records holders of the wanted inodes.
  void scan(int32_t pid, Process& p, const std::function<bool(uint32_t)>& live,
            std::unordered_map<uint32_t, std::vector<Holder>>& holders);
  // The count of open descriptors of `pid` (kernels since 6.2 report it as
  // the size of its fd directory); -1 when unknown.
  int64_t open_fds(int32_t pid) const;
  uint64_t start_time(int32_t pid, Process& p);
  // The pidfs inode of `pid` (kernels since 6.9), 0 when not to be had.
  uint64_t pidfs_inode(int32_t pid) const;

  std::string proc_root_;
  bool counts_fds_ = false;
  std::unordered_map<int32_t, Process> processes_;
  uint32_t generation_ = 0;
  size_t unfound_ = 0;  // wanted inodes with no holder yet, during resolve
  Stats stats_;
};

}  // namespace tavo::host::linux_backend
