// Exec notices from the kernel's process-events connector, so that a kept
// executable path is known to be current without reading it again.
#pragma once

#include <cstdint>
#include <mutex>

namespace tavo::host::linux_backend {

class ExecEvents {
 public:
  ExecEvents() = default;
  ~ExecEvents();
  ExecEvents(const ExecEvents&) = delete;
  ExecEvents& operator=(const ExecEvents&) = delete;

  // What drain() found.
  enum class Drained {
    kNone,     // no listener (the connector needs CAP_NET_ADMIN): nothing can be trusted
    kEvents,   // every exec since the last drain was passed to the callback
    kOverrun,  // notices were lost: every kept path is suspect
  };

  // Subscribes on first use. Calls on_exec(ctx, tgid) for every process that
  // ran execve since the last drain; never blocks.
  Drained drain(void (*on_exec)(void* ctx, int32_t tgid), void* ctx);

 private:
  bool open_locked();

  std::mutex mu_;
  int fd_ = -1;
  bool tried_ = false;
};

}  // namespace tavo::host::linux_backend
