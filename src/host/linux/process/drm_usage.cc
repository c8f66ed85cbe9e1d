#include "host/linux/process/drm_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "host/linux/proc_io.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {
namespace {

constexpr size_t kMaxClients = 64;

}  // namespace

uint64_t drm_engine_ns(int pid_dirfd) {
  int fd_dir = open_dir_at(pid_dirfd, "fd");
  if (fd_dir < 0) return 0;
  DIR* d = fdopendir(fd_dir);
  if (d == nullptr) {
    ::close(fd_dir);
    return 0;
  }
  uint64_t clients[kMaxClients];
  size_t nclients = 0;
  uint64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (parse_pid_name(e->d_name) < 0 && std::strcmp(e->d_name, "0") != 0) continue;
    char target[64];
    ssize_t n = readlinkat(fd_dir, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("/dev/dri/")) continue;
    char info_path[40] = "fdinfo/";
    size_t len = std::strlen(e->d_name);
    if (len > 20) continue;
    std::memcpy(info_path + 7, e->d_name, len + 1);
    char buf[4096];
    ssize_t got = read_file_at(pid_dirfd, info_path, buf, sizeof buf);
    DrmFdinfo info;
    if (got <= 0 || !parse_drm_fdinfo(std::string_view(buf, static_cast<size_t>(got)), &info))
      continue;
    bool seen = false;
    for (size_t i = 0; i < nclients; ++i) seen = seen || clients[i] == info.client_id;
    if (seen) continue;
    if (nclients < kMaxClients) clients[nclients++] = info.client_id;
    total = saturating_add(total, info.engine_ns);
  }
  closedir(d);
  return total;
}

}  // namespace tavo::host::linux_backend
