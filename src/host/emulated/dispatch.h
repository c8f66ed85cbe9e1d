// Serial queues and semaphores over POSIX threads, for the Linux host.
#pragma once

#include <memory>

#include "host/host.h"

namespace tavo::host::emulated {

// A FIFO served by one worker thread, started when the first closure arrives.
// sync from the queue's own closure stops the process with a message instead
// of deadlocking. Destruction runs what is queued, then joins the worker.
std::unique_ptr<Queue> make_serial_queue(const char* label);
// A counting semaphore over sem_t. A count outside 0..SEM_VALUE_MAX stops the
// process with a message.
std::unique_ptr<Semaphore> make_posix_semaphore(long value);

}  // namespace tavo::host::emulated
