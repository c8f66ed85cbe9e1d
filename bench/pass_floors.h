// The floors of a whole-system pass: plain C loops that list /proc and read,
// for every process, what a steady pass of every group but network must read
// (stat, io and one taskstats reply), and nothing else. Nothing is parsed but
// the listing, and no pass allocates once the first one has sized the tables.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_support.h"

namespace bench {

// Lists the pids of /proc through getdents64 on a kept descriptor, in the
// ascending order procfs gives them.
class ProcLister {
 public:
  ProcLister() { fd_ = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  ~ProcLister() {
    if (fd_ >= 0) close(fd_);
  }
  ProcLister(const ProcLister&) = delete;
  ProcLister& operator=(const ProcLister&) = delete;
  int dir_fd() const { return fd_; }

  const std::vector<uint32_t>& list() {
    pids_.clear();
    if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) != 0) return pids_;
    for (;;) {
      long n = syscall(SYS_getdents64, fd_, buf_, sizeof buf_);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        auto* d = reinterpret_cast<const dirent64*>(buf_ + at);
        at += d->d_reclen;
        uint32_t pid = 0;
        const char* c = d->d_name;
        if (*c < '1' || *c > '9') continue;
        for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + static_cast<uint32_t>(*c - '0');
        if (*c == '\0') pids_.push_back(pid);
      }
    }
    return pids_;
  }

 private:
  int fd_ = -1;
  std::vector<uint32_t> pids_;
  alignas(8) char buf_[32768];
};

// Opens, reads and closes one file under /proc; false when it cannot be opened.
inline bool read_file(int dir_fd, const char* name, char* buf, size_t size, uint64_t* sink) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size);
  close(fd);
  if (n > 0) *sink += static_cast<uint64_t>(n);
  return true;
}

// Keeps /proc/<pid>/stat and io open across passes and preads them; a pid
// seen for the first time is opened, one gone is closed. Two descriptors per
// process: past what RLIMIT_NOFILE allows (less a margin), a process is
// opened, read and closed in each pass instead, as any pass would have to.
class KeptDescriptorFloor {
 public:
  explicit KeptDescriptorFloor(size_t expected) {
    kept_.reserve(expected + 1024);
    next_.reserve(expected + 1024);
    tgids_.reserve(expected + 1024);
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur > kMargin)
      room_ = static_cast<size_t>(lim.rlim_cur - kMargin);
  }
  ~KeptDescriptorFloor() {
    for (const Entry& e : kept_) close_entry(e);
  }
  KeptDescriptorFloor(const KeptDescriptorFloor&) = delete;
  KeptDescriptorFloor& operator=(const KeptDescriptorFloor&) = delete;
  bool taskstats_ok() const { return ts_.ok(); }
  // Processes of the last pass read without kept descriptors.
  size_t not_kept() const { return not_kept_; }
  // Taskstats replies with stats in the last pass.
  size_t answered() const { return answered_; }

  // One pass; returns the processes listed.
  size_t pass(uint64_t* sink) {
    const std::vector<uint32_t>& pids = lister_.list();
    next_.clear();
    tgids_.clear();
    not_kept_ = 0;
    // Both lists ascend: one merge keeps, opens and closes.
    size_t k = 0;
    for (uint32_t pid : pids) {
      while (k < kept_.size() && kept_[k].pid < pid) close_entry(kept_[k++]);
      Entry e;
      if (k < kept_.size() && kept_[k].pid == pid) {
        e = kept_[k++];
      } else if (open_fds_ + 2 <= room_) {
        e = open_entry(pid);
      } else {
        ++not_kept_;
        if (read_once(pid, sink)) tgids_.push_back(pid);
        continue;
      }
      if (e.stat < 0) {
        close_entry(e);
        continue;
      }
      next_.push_back(e);
      ssize_t n = pread(e.stat, buf_, sizeof buf_, 0);
      if (n > 0) *sink += static_cast<uint64_t>(n);
      if (e.io >= 0 && (n = pread(e.io, buf_, sizeof buf_, 0)) > 0)
        *sink += static_cast<uint64_t>(n);
      tgids_.push_back(pid);
    }
    while (k < kept_.size()) close_entry(kept_[k++]);
    kept_.swap(next_);
    answered_ = ts_.query_batch(tgids_.data(), tgids_.size(), sink);
    return pids.size();
  }

 private:
  static constexpr rlim_t kMargin = 64;  // the caller's own descriptors, the listing's, taskstats'

  struct Entry {
    uint32_t pid = 0;
    int stat = -1;
    int io = -1;
  };
  Entry open_entry(uint32_t pid) {
    char name[32];
    Entry e;
    e.pid = pid;
    snprintf(name, sizeof name, "%u/stat", pid);
    e.stat = openat(lister_.dir_fd(), name, O_RDONLY | O_CLOEXEC);
    snprintf(name, sizeof name, "%u/io", pid);
    e.io = openat(lister_.dir_fd(), name, O_RDONLY | O_CLOEXEC);
    open_fds_ += (e.stat >= 0) + (e.io >= 0);
    return e;
  }
  void close_entry(const Entry& e) {
    if (e.stat >= 0) close(e.stat);
    if (e.io >= 0) close(e.io);
    open_fds_ -= (e.stat >= 0) + (e.io >= 0);
  }
  bool read_once(uint32_t pid, uint64_t* sink) {
    char name[32];
    snprintf(name, sizeof name, "%u/stat", pid);
    if (!read_file(lister_.dir_fd(), name, buf_, sizeof buf_, sink)) return false;
    snprintf(name, sizeof name, "%u/io", pid);
    read_file(lister_.dir_fd(), name, buf_, sizeof buf_, sink);
    return true;
  }

  ProcLister lister_;
  PlainTaskstats ts_;
  std::vector<Entry> kept_, next_;
  std::vector<uint32_t> tgids_;
  size_t room_ = 0;
  size_t open_fds_ = 0;
  size_t not_kept_ = 0;
  size_t answered_ = 0;
  char buf_[2048];
};

// Opens, reads and closes /proc/<pid>/stat and io in every pass: what a pass
// must pay for a process whose descriptors it cannot keep. One descriptor at
// a time, beside the listing's and the taskstats socket.
class OpenReadCloseFloor {
 public:
  explicit OpenReadCloseFloor(size_t expected) { tgids_.reserve(expected + 1024); }
  bool taskstats_ok() const { return ts_.ok(); }
  size_t answered() const { return answered_; }

  size_t pass(uint64_t* sink) {
    const std::vector<uint32_t>& pids = lister_.list();
    tgids_.clear();
    char name[32];
    for (uint32_t pid : pids) {
      snprintf(name, sizeof name, "%u/stat", pid);
      if (!read_file(lister_.dir_fd(), name, buf_, sizeof buf_, sink)) continue;
      snprintf(name, sizeof name, "%u/io", pid);
      read_file(lister_.dir_fd(), name, buf_, sizeof buf_, sink);
      tgids_.push_back(pid);
    }
    answered_ = ts_.query_batch(tgids_.data(), tgids_.size(), sink);
    return pids.size();
  }

 private:
  ProcLister lister_;
  PlainTaskstats ts_;
  std::vector<uint32_t> tgids_;
  size_t answered_ = 0;
  char buf_[2048];
};

}  // namespace bench
