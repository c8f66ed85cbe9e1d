#include "host/linux/process/memory_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/linux/proc_io.h"

namespace tavo::host::linux_backend {
namespace {

// linux_dirent64's head: the record length sits at byte 16, the name at 19.
constexpr size_t kRecLenAt = 16;
constexpr size_t kNameAt = 19;

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

int64_t count_directory_entries(int root_fd, const char* name) {
  int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  UniqueFd dir(fd);
  alignas(8) char buf[8192];
  int64_t count = 0;
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return count;
    for (long at = 0; at + static_cast<long>(kNameAt) < n;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf + at + kRecLenAt, sizeof reclen);
      if (reclen == 0 || at + reclen > n) return -EIO;
      // The name ends with a NUL within its record.
      if (std::memchr(buf + at + kNameAt, '\0', reclen - kNameAt) == nullptr) return -EIO;
      if (!is_dot_entry(buf + at + kNameAt)) ++count;
      at += reclen;
    }
  }
}

int64_t descriptors_by_size(int root_fd, const char* name) {
  struct statx st;
  if (::statx(root_fd, name, AT_NO_AUTOMOUNT, STATX_SIZE, &st) != 0) return -errno;
  if ((st.stx_mask & STATX_SIZE) == 0) return -EIO;
  return static_cast<int64_t>(st.stx_size);
}

kern_return_t read_smaps_rollup(int root_fd, int32_t pid, SmapsRollup* out) {
  char name[32];
  std::snprintf(name, sizeof name, "%d/smaps_rollup", static_cast<int>(pid));
  char buf[4096];
  ssize_t n = read_file_at(root_fd, name, buf, sizeof buf);
  if (n < 0) return classify_errno(static_cast<int>(-n));
  // A kernel thread's or a zombie's rollup is empty: it maps nothing.
  if (n == 0) {
    *out = SmapsRollup{};
    return kSuccess;
  }
  return parse_smaps_rollup(std::string_view(buf, static_cast<size_t>(n)), out) ? kSuccess
                                                                                : kIoError;
}

}  // namespace tavo::host::linux_backend
