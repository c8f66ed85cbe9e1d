#include "host/linux/network/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace tavo::host::linux_backend {

uint64_t parse_netns_link(const char* link, size_t len) {
  static constexpr char kPrefix[] = "net:[";
  constexpr size_t kPrefixLen = sizeof kPrefix - 1;
  if (len < kPrefixLen + 2 || std::memcmp(link, kPrefix, kPrefixLen) != 0 || link[len - 1] != ']')
    return 0;
  uint64_t v = 0;
  for (size_t i = kPrefixLen; i + 1 < len; ++i) {
    if (link[i] < '0' || link[i] > '9') return 0;
    if (v > (UINT64_MAX - 9) / 10) return 0;
    v = v * 10 + static_cast<uint64_t>(link[i] - '0');
  }
  return v;
}

uint64_t netns_of(const std::string& proc_root, const char* pid) {
  // On the stack: called per process and per query.
  char path[PATH_MAX];
  const int len = std::snprintf(path, sizeof path, "%s/%s/ns/net", proc_root.c_str(), pid);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) return 0;
  char link[64];
  ssize_t n = readlink(path, link, sizeof link);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) return 0;
  return parse_netns_link(link, static_cast<size_t>(n));
}

void for_each_process_netns(const std::string& proc_root,
                            const std::function<void(uint64_t, int32_t)>& fn) {
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    int64_t v = 0;
    bool ok = true;
    for (const char* p = name; *p && ok; ++p) {
      ok = *p >= '0' && *p <= '9' && (v = v * 10 + (*p - '0')) <= INT32_MAX;
    }
    if (!ok) continue;
    if (uint64_t ns = netns_of(proc_root, name)) fn(ns, static_cast<int32_t>(v));
  }
  closedir(dir);
}

bool run_in_netns(const std::string& proc_root, int32_t pid, uint64_t expected,
                  const std::function<void()>& fn) {
  char path[64];
  std::snprintf(path, sizeof path, "/%d/ns/net", pid);
  int fd = ::open((proc_root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_ino != expected) {
    ::close(fd);
    return false;
  }
  bool entered = false;
  try {
    // setns changes the namespace of the calling thread only: a thread of
    // its own leaves the caller's threads where they are.
    std::thread helper([&] {
      if (setns(fd, CLONE_NEWNET) != 0) return;
      entered = true;
      fn();
    });
    helper.join();
  } catch (const std::system_error&) {
    entered = false;
  }
  ::close(fd);
  return entered;
}

bool visit_netns(const std::string& proc_root, int32_t pid, uint64_t expected, int home,
                 const std::function<void()>& fn, bool* stranded) {
  char path[64];
  std::snprintf(path, sizeof path, "/%d/ns/net", pid);
  int fd = ::open((proc_root + path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool same = ::fstat(fd, &st) == 0 && st.st_ino == expected;
  // A thread's network namespace is its own: the caller's other threads
  // stay where they are.
  const bool entered = same && setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  if (!entered) return false;
  fn();
  if (setns(home, CLONE_NEWNET) != 0 && stranded) *stranded = true;
  return true;
}

}  // namespace tavo::host::linux_backend
