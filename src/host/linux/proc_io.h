// Small system-call helpers of the Linux host: owned descriptors, whole-file
// reads relative to a directory, and the classification of errno values.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host.h"

namespace tavo::host::linux_backend {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads from offset 0 until end of file or a full buffer, with pread so an
// open descriptor can be read again. Bytes read, or -errno. A result equal to
// `cap` means the file may be longer than the buffer.
ssize_t pread_all(int fd, char* buf, size_t cap);
// pread_all for a file that the kernel writes as one record (stat, io): a
// read that stops short of `cap` has the whole record, so no second read is
// made to find the end.
ssize_t pread_record(int fd, char* buf, size_t cap);
// openat(dirfd, name) + pread_all + close.
ssize_t read_file_at(int dirfd, const char* name, char* buf, size_t cap);
// Opens the directory `name` under `dirfd`; the descriptor or -errno.
int open_dir_at(int dirfd, const char* name);

// Formats a non-negative pid into `out` (at least 12 bytes).
void format_pid(int32_t pid, char* out);
// A directory entry name of decimal digits only, within pid range; or -1.
int32_t parse_pid_name(const char* name);
// The process ids that the procfs directory `root_fd` lists, in its order,
// into *out (cleared first). The root's own descriptor is rewound and read:
// a caller out of descriptors still gets its list.
kern_return_t list_process_ids(int root_fd, std::vector<int32_t>* out);

// ENOENT and ESRCH: gone; EACCES and EPERM: denied; descriptor or memory
// shortage: no memory; anything else: I/O.
kern_return_t classify_errno(int err);

// A pidfd of the live process `pid` with its pidfs inode in *inode, or
// -errno. A thread id that does not lead a process fails.
int open_pidfd(int32_t pid, uint64_t* inode);

// What a pidfd's process is doing now.
enum class PidfdState { kRunning, kExited, kReaped, kUnknown };
// kExited once every thread has exited (a zombie), kReaped once it is gone
// and its pid free for another process.
PidfdState pidfd_state(int pidfd);

// True while the process behind a /proc/<pid> directory descriptor has not
// been reaped (a zombie still counts).
bool dirfd_alive(int dirfd);

}  // namespace tavo::host::linux_backend
