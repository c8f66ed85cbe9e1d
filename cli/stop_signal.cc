#include "stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tavo::cli {
namespace {

volatile sig_atomic_t stop_flag = 0;

void on_stop_signal(int) { stop_flag = 1; }

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool install_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  sigset_t set = stop_set();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool stop_requested() { return stop_flag != 0; }

uint64_t boottime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_until(uint64_t deadline_ns) {
  sigset_t open;
  pthread_sigmask(SIG_SETMASK, nullptr, &open);
  sigdelset(&open, SIGINT);
  sigdelset(&open, SIGTERM);
  while (!stop_requested()) {
    uint64_t now = boottime_ns();
    if (now >= deadline_ns) return;
    uint64_t left = deadline_ns - now;
    timespec ts{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
    ppoll(nullptr, 0, &ts, &open);
  }
}

}  // namespace tavo::cli
