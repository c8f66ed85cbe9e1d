#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/emulated/dispatch.h"

namespace tavo::host::emulated {
namespace {

[[noreturn]] void die(const char* what) {
  static constexpr char kPrefix[] = "tavosample: semaphore: ";
  char buf[128];
  size_t len = sizeof kPrefix - 1;
  std::memcpy(buf, kPrefix, len);
  size_t n = strnlen(what, sizeof buf - len - 1);
  std::memcpy(buf + len, what, n);
  len += n;
  buf[len++] = '\n';
  ssize_t ignored = ::write(STDERR_FILENO, buf, len);
  (void)ignored;
  std::abort();
}

class PosixSemaphore final : public Semaphore {
 public:
  explicit PosixSemaphore(unsigned value) {
    if (sem_init(&sem_, 0, value) != 0) die("sem_init failed");
  }
  ~PosixSemaphore() override { sem_destroy(&sem_); }

  void wait() override {
    // A signal handler of the caller's may interrupt the wait; the wait is
    // forever, so it goes on.
    while (sem_wait(&sem_) != 0) {
      if (errno != EINTR) die("sem_wait failed");
    }
  }

  void signal() override {
    if (sem_post(&sem_) != 0) die("sem_post failed: count at its maximum");
  }

 private:
  sem_t sem_;
};

}  // namespace

std::unique_ptr<Semaphore> make_posix_semaphore(long value) {
  if (value < 0 || value > SEM_VALUE_MAX) die("initial count out of range");
  return std::make_unique<PosixSemaphore>(static_cast<unsigned>(value));
}

}  // namespace tavo::host::emulated
