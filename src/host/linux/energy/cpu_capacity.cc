#include "host/linux/energy/cpu_capacity.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "host/linux/proc_io.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

bool cpus_have_equal_capacity(const char* cpu_dir) {
  DIR* d = opendir(cpu_dir);
  if (d == nullptr) return true;
  bool equal = true;
  bool seen = false;
  uint64_t first = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || name.substr(0, 3) != "cpu" || name[3] < '0' || name[3] > '9') continue;
    char path[300];
    size_t n = name.size() < 256 ? name.size() : 256;
    name.copy(path, n);
    std::string_view tail = "/cpu_capacity";
    tail.copy(path + n, tail.size());
    path[n + tail.size()] = '\0';
    char buf[64];
    ssize_t got = read_file_at(dirfd(d), path, buf, sizeof buf);
    uint64_t cap = 0;
    if (got <= 0 || !parse_decimal_file(std::string_view(buf, static_cast<size_t>(got)), &cap))
      continue;
    if (seen && cap != first) equal = false;
    first = cap;
    seen = true;
  }
  closedir(d);
  return equal;
}

}  // namespace tavo::host::linux_backend
