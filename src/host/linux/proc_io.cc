#include "host/linux/proc_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstring>

namespace tavo::host::linux_backend {

ssize_t pread_all(int fd, char* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::pread(fd, buf + got, cap - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_record(int fd, char* buf, size_t cap) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, cap, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) < cap) return n;
  return pread_all(fd, buf, cap);
}

ssize_t read_file_at(int dirfd, const char* name, char* buf, size_t cap) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  ssize_t n = pread_all(fd, buf, cap);
  ::close(fd);
  return n;
}

int open_dir_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}

void format_pid(int32_t pid, char* out) {
  char tmp[12];
  int n = 0;
  uint32_t v = pid < 0 ? 0 : static_cast<uint32_t>(pid);
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
}

int32_t parse_pid_name(const char* name) {
  if (name[0] < '1' || name[0] > '9') return -1;
  int64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(v);
}

kern_return_t classify_errno(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return kGone;
    case EACCES:
    case EPERM:
      return kDenied;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return kNoMemory;
    default:
      return kIoError;
  }
}

int open_pidfd(int32_t pid, uint64_t* inode) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return -errno;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  *inode = static_cast<uint64_t>(st.st_ino);
  return fd;
}

PidfdState pidfd_state(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return PidfdState::kUnknown;
  if (r == 0) return PidfdState::kRunning;
  // Kernels before pidfs give no hang-up for a reaped process: exited then.
  return (p.revents & POLLHUP) ? PidfdState::kReaped : PidfdState::kExited;
}

bool dirfd_alive(int dirfd) {
  // A /proc/<pid> directory descriptor doubles as a process descriptor for
  // signals; signal 0 only checks that the process is still there.
  if (::syscall(SYS_pidfd_send_signal, dirfd, 0, nullptr, 0) == 0) return true;
  return errno != ESRCH;
}

kern_return_t list_process_ids(int root_fd, std::vector<int32_t>* out) {
  out->clear();
  if (::lseek(root_fd, 0, SEEK_SET) != 0) return classify_errno(errno);
  alignas(8) char buf[32768];
  for (;;) {
    long n = ::syscall(SYS_getdents64, root_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return classify_errno(errno);
    }
    if (n == 0) return kSuccess;
    for (long at = 0; at < n;) {
      dirent64 e;
      const size_t head = offsetof(dirent64, d_name);
      std::memcpy(&e, buf + at, head);
      if (e.d_reclen <= head || at + e.d_reclen > n) return kIoError;
      const char* name = buf + at + head;
      // A name is NUL-terminated within its record.
      if (std::memchr(name, '\0', e.d_reclen - head) != nullptr) {
        int32_t pid = parse_pid_name(name);
        if (pid > 0) out->push_back(pid);
      }
      at += e.d_reclen;
    }
  }
}

}  // namespace tavo::host::linux_backend
