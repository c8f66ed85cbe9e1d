// Owners of sockets: no sock_diag attribute names a process, so socket inodes
// are matched against the descriptors in <proc>/<pid>/fd ("socket:[inode]").
//
// The cache remembers every descriptor it has read. A lookup reads only what
// may hold a socket it does not know yet: the descriptors of processes it has
// not seen before, descriptor numbers that are new, and numbers that pointed
// at a socket that has gone since (the number may have been reused). Only
// when that finds nothing does it read the rest again. With no unknown
// sockets it reads nothing at all.
//
// Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavo::host::linux_backend {

// "socket:[123]" -> 123; 0 for anything else.
uint32_t parse_socket_link(const char* link, size_t len);
// Field 22 of a /proc/<pid>/stat text (after the last ')'), or 0.
uint64_t parse_stat_start_time(const char* text, size_t len);

class OwnerCache {
 public:
  struct Stats {
    uint64_t scans = 0;        // lookups that read any descriptor
    uint64_t fd_dirs = 0;      // descriptor directories listed
    uint64_t links = 0;        // descriptors read (readlink)
  };

  explicit OwnerCache(std::string proc_root = "/proc");

  // Finds an owner for each inode in `wanted` that any process holds: the
  // newest holder (latest start time) where several do. `live` tells whether
  // an inode is still a socket the framework watches. `owns_sockets` tells
  // whether a pid already owns a watched socket: those are read first.
  void resolve(const std::vector<uint32_t>& wanted, const std::function<bool(uint32_t)>& live,
               const std::function<bool(int32_t)>& owns_sockets,
               std::unordered_map<uint32_t, int32_t>* owners);

  // Whether `pid` is still listed under the proc root.
  bool alive(int32_t pid) const;

  const Stats& stats() const { return stats_; }

 private:
  struct Process {
    uint64_t start_time = 0;  // 0 until needed
    uint32_t generation = 0;
    // Descriptor number -> socket inode, 0 for a descriptor that is no socket.
    std::unordered_map<int, uint32_t> fds;
    std::unordered_map<int, uint32_t> seen;  // the listing being read
  };
  struct Holder {
    int32_t pid;
    Process* process;
  };

  std::vector<int32_t> list_pids() const;
  // Lists the descriptors of `pid`, reading the links that `full` or the
  // cache ask for; records holders of the wanted inodes.
  void scan(int32_t pid, Process& p, bool full, const std::function<bool(uint32_t)>& live,
            std::unordered_map<uint32_t, std::vector<Holder>>& holders);
  uint64_t start_time(int32_t pid, Process& p);

  std::string proc_root_;
  std::unordered_map<int32_t, Process> processes_;
  std::unordered_set<uint32_t> full_read_;  // inodes already looked for everywhere
  uint32_t generation_ = 0;
  size_t unfound_ = 0;  // wanted inodes with no holder yet, during resolve
  Stats stats_;
};

}  // namespace tavo::host::linux_backend
