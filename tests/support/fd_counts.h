// A process's open descriptors as /proc lists them, and whether this kernel
// also gives their count as the fd directory's size (Linux 6.2 on), which
// anyone who may look the directory up can read.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavo::testing {

inline uint64_t descriptors_of(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return 0;
  uint64_t n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

inline bool fd_directory_counts() {
  struct stat st;
  return stat("/proc/self/fd", &st) == 0 && st.st_size > 0;
}

}  // namespace tavo::testing
