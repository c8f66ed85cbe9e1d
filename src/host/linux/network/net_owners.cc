#include "host/linux/network/net_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

bool parse_entry_number(const char* name, int64_t* out) {
  if (*name == '\0') return false;
  int64_t v = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
    v = v * 10 + (*name - '0');
    if (v > INT32_MAX) return false;
  }
  *out = v;
  return true;
}

uint32_t parse_socket_link(const char* link, size_t len) {
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (len < kPrefixLen + 2 || std::memcmp(link, kPrefix, kPrefixLen) != 0 || link[len - 1] != ']')
    return 0;
  uint64_t v = 0;
  for (size_t i = kPrefixLen; i + 1 < len; ++i) {
    if (link[i] < '0' || link[i] > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(link[i] - '0');
    if (v > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(v);
}

bool parse_stat_start_time(std::string_view text, uint64_t* ticks) {
  StatFields st;
  if (!parse_stat(text, &st)) return false;
  *ticks = st.starttime;
  return true;
}

uint64_t OwnerCache::pidfs_inode(int32_t pid) const {
  if (proc_root_ != "/proc") return 0;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return 0;
  struct stat st;
  uint64_t ino = ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  ::close(fd);
  return ino;
}

OwnerCache::OwnerCache(std::string proc_root) : proc_root_(std::move(proc_root)) {
  // Kernels since 6.2 give a process's count of open descriptors as the size
  // of its fd directory; before, the size is 0 even for our own.
  struct stat st;
  counts_fds_ = ::stat((proc_root_ + "/self/fd").c_str(), &st) != 0 || st.st_size > 0;
}

std::vector<int32_t> OwnerCache::list_pids() const {
  std::vector<int32_t> pids;
  DIR* dir = opendir(proc_root_.c_str());
  if (dir == nullptr) return pids;
  while (dirent* e = readdir(dir)) {
    int64_t v;
    if (parse_entry_number(e->d_name, &v) && v > 0) pids.push_back(static_cast<int32_t>(v));
  }
  closedir(dir);
  return pids;
}

bool OwnerCache::alive(int32_t pid) const {
  char path[64];
  std::snprintf(path, sizeof path, "/%d", pid);
  struct stat st;
  return ::stat((proc_root_ + path).c_str(), &st) == 0;
}

uint64_t OwnerCache::current_start(int32_t pid) const {
  return process_start_ticks(proc_root_, pid);
}

uint64_t process_start_ticks(const std::string& proc_root, int32_t pid) {
  // On the stack: called per process and per pass.
  char path[PATH_MAX];
  const int len = std::snprintf(path, sizeof path, "%s/%d/stat", proc_root.c_str(), pid);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  uint64_t ticks = 0;
  if (n > 0 && parse_stat_start_time(std::string_view(buf, static_cast<size_t>(n)), &ticks))
    return ticks;
  return 0;
}

uint64_t OwnerCache::start_time(int32_t pid, Process& p) {
  if (p.start_time == 0) p.start_time = current_start(pid);
  return p.start_time;
}

uint64_t OwnerCache::owner_start(int32_t pid) {
  // Read afresh: the cached entry may be a former holder of the pid's.
  const uint64_t start = current_start(pid);
  auto it = processes_.find(pid);
  if (it != processes_.end()) it->second.start_time = start;
  return start;
}

void OwnerCache::scan(int32_t pid, Process& p, const std::function<bool(uint32_t)>& live,
                      std::unordered_map<uint32_t, std::vector<Holder>>& holders) {
  char path[64];
  std::snprintf(path, sizeof path, "/%d/fd", pid);
  // A process that exits meanwhile just ends the listing early.
  int dfd = ::open((proc_root_ + path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return;
  }
  ++stats_.fd_dirs;
  p.seen.clear();
  while (dirent* e = readdir(dir)) {
    int64_t v;
    if (!parse_entry_number(e->d_name, &v)) continue;
    const int fd = static_cast<int>(v);
    auto it = p.fds.find(fd);
    uint32_t inode;
    // Only sockets that still live are taken from the cache: any other
    // number may have been closed and reused for a new socket.
    if (it == p.fds.end() || it->second == 0 || !live(it->second)) {
      char link[64];
      ssize_t n = readlinkat(dfd, e->d_name, link, sizeof link);
      ++stats_.links;
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) {
        inode = 0;
        if (n < 0) continue;  // closed meanwhile
      } else {
        inode = parse_socket_link(link, static_cast<size_t>(n));
      }
    } else {
      inode = it->second;
    }
    p.seen.emplace(fd, inode);
    if (inode != 0) {
      auto h = holders.find(inode);
      if (h != holders.end()) {
        if (h->second.empty()) --unfound_;
        h->second.push_back({pid, &p});
      }
    }
  }
  closedir(dir);
  p.fds.swap(p.seen);
  p.seen.clear();
}

int64_t OwnerCache::open_fds(int32_t pid) const {
  if (!counts_fds_) return -1;
  char path[64];
  std::snprintf(path, sizeof path, "/%d/fd", pid);
  struct stat st;
  if (::stat((proc_root_ + path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool OwnerCache::resolve(const std::vector<Wanted>& wanted,
                         const std::function<bool(uint32_t)>& live,
                         std::unordered_map<uint32_t, int32_t>* owners) {
  if (wanted.empty()) return false;
  ++stats_.scans;
  ++generation_;
  // Processes that found a socket within this many lookups are read first.
  constexpr uint32_t kRecent = 8;

  std::unordered_map<uint32_t, std::vector<Holder>> holders;
  int widest = 0;
  for (const Wanted& w : wanted) {
    holders[w.inode];
    widest = std::max(widest, w.level);
  }
  unfound_ = holders.size();

  struct Entry {
    int32_t pid;
    Process* p;
    int64_t fds;
  };
  std::vector<Entry> fresh, near, far;
  for (int32_t pid : list_pids()) {
    auto [it, inserted] = processes_.try_emplace(pid);
    Process& p = it->second;
    p.generation = generation_;
    int64_t fds = open_fds(pid);
    if (inserted) {
      fresh.push_back({pid, &p, fds});
    } else if (fds < 0 || fds != p.open_fds ||
               (p.last_found != 0 && generation_ - p.last_found <= kRecent)) {
      near.push_back({pid, &p, fds});
    } else {
      far.push_back({pid, &p, fds});
    }
  }
  for (auto it = processes_.begin(); it != processes_.end();) {
    it = it->second.generation == generation_ ? std::next(it) : processes_.erase(it);
  }
  // Most recent finders first: the next socket is likeliest where the last was.
  std::sort(near.begin(), near.end(),
            [](const Entry& a, const Entry& b) { return a.p->last_found > b.p->last_found; });

  size_t read_count = 0;
  auto read = [&](Entry& e) {
    scan(e.pid, *e.p, live, holders);
    e.p->open_fds = e.fds;
    ++read_count;
  };
  // New processes are read always: they are the newest holders of whatever
  // they inherited.
  for (Entry& e : fresh) read(e);
  for (Entry& e : near) {
    if (unfound_ == 0) break;
    read(e);
  }
  if (unfound_ != 0 && widest >= 1) {
    for (Entry& e : far) read(e);
  }
  // Only a lookup over new processes alone is conclusive: later ones take
  // live sockets' descriptors from the cache, which a descriptor closed and
  // reused meanwhile can fool until the next level looks again.
  const bool read_all = near.empty() && far.empty() && read_count == fresh.size();

  for (auto& [inode, list] : holders) {
    if (list.empty()) continue;
    const Holder* best = &list[0];
    for (size_t i = 1; i < list.size(); ++i) {
      const Holder& h = list[i];
      if (h.pid == best->pid) continue;
      uint64_t a = start_time(h.pid, *h.process), b = start_time(best->pid, *best->process);
      if (a == b) {
        // Same 10 ms tick: pidfs numbers processes in creation order.
        a = pidfs_inode(h.pid);
        b = pidfs_inode(best->pid);
        if (a == b) {
          a = static_cast<uint64_t>(h.pid);
          b = static_cast<uint64_t>(best->pid);
        }
      }
      if (a > b) best = &h;
    }
    best->process->last_found = generation_;
    (*owners)[inode] = best->pid;
  }
  return read_all;
}

}  // namespace tavo::host::linux_backend
