// Serial queues and semaphores over POSIX threads, for the Linux host.
#pragma once

#include <memory>

#include "host/host.h"

namespace tavo::host::linux_backend {

// A FIFO served by one worker thread, started when the first closure arrives.
std::unique_ptr<Queue> make_serial_queue(const char* label);
// A counting semaphore over sem_t.
std::unique_ptr<Semaphore> make_posix_semaphore(long value);

}  // namespace tavo::host::linux_backend
