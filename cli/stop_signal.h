// SIGINT, SIGTERM and SIGHUP ask tavostat to stop: the report in progress is
// the last. A second one ends the process at once, by that signal (after
// the last words, if any: the live screen gives back the terminal there).
// SIGWINCH is taken the same way and only counted, for the live screen.
#ifndef TAVO_CLI_STOP_SIGNAL_H
#define TAVO_CLI_STOP_SIGNAL_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace tavo::cli {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Blocks both signals in the calling thread, which must be the only one
  // (threads the library starts later inherit the block), and starts a
  // thread that takes them from a signalfd: a signal is seen the moment it
  // comes, however long a pass or an interval lasts. False when that fails.
  bool start();

  bool requested() const { return stop_.load(std::memory_order_acquire); }

  // Sleeps until CLOCK_BOOTTIME reaches `deadline_ns`; returns at once when
  // a stop has been asked for, before or during the sleep.
  void sleep_until(uint64_t deadline_ns) const;

  // Readable from the first stop on, for a poll of one's own.
  int wake_fd() const { return wake_fd_; }
  // Readable once the terminal has been resized; take_resize() reads it
  // empty and tells whether it was.
  int resize_fd() const { return resize_fd_; }
  bool take_resize() const;

  // Called on the watcher thread just before a second stop signal ends the
  // process; must be async-signal-safe in spirit (no locks, no allocation).
  void set_last_words(void (*last_words)()) const { last_words_.store(last_words); }

 private:
  void watch();

  std::atomic<bool> stop_{false};
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // readable from the first stop signal on
  int quit_fd_ = -1;  // ends the watcher
  int resize_fd_ = -1;
  mutable std::atomic<void (*)()> last_words_{nullptr};
  std::thread watcher_;
};

// CLOCK_BOOTTIME in ns: the clock of process ages.
uint64_t boottime_ns();

}  // namespace tavo::cli

#endif
