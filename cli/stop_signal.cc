#include "stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tavo::cli {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  return set;
}

void post(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Ends the process by `sig` with its default action, as if no handler had
// ever been set.
[[noreturn]] void die_by(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

bool StopSignals::start() {
  sigset_t set = stop_set();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  quit_fd_ = eventfd(0, EFD_CLOEXEC);
  resize_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0 || quit_fd_ < 0 || resize_fd_ < 0) return false;
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (...) {
    return false;
  }
  return true;
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    post(quit_fd_);
    watcher_.join();
  }
  for (int fd : {signal_fd_, wake_fd_, quit_fd_, resize_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void StopSignals::watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGWINCH) {
      post(resize_fd_);
      continue;
    }
    if (stop_.exchange(true, std::memory_order_acq_rel)) {
      if (void (*last)() = last_words_.load()) last();
      die_by(static_cast<int>(info.ssi_signo));
    }
    post(wake_fd_);
  }
}

void StopSignals::sleep_until(uint64_t deadline_ns) const {
  while (!requested()) {
    uint64_t now = boottime_ns();
    if (now >= deadline_ns) return;
    uint64_t left = deadline_ns - now;
    timespec ts{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    pollfd fd = {wake_fd_, POLLIN, 0};
    ppoll(&fd, 1, &ts, nullptr);
  }
}

bool StopSignals::take_resize() const {
  uint64_t n = 0;
  return resize_fd_ >= 0 && read(resize_fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n);
}

uint64_t boottime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace tavo::cli
