// GPU time of a process from the fdinfo of its DRM descriptors.
#pragma once

#include <cstdint>

namespace tavo::host::linux_backend {

// Sum of the drm-engine-* times (ns) of the DRM clients the process behind
// `pid_dirfd` (a /proc/<pid> directory) holds, each client counted once
// however many descriptors share it. 0 when it holds none or they cannot be
// read.
uint64_t drm_engine_ns(int pid_dirfd);

}  // namespace tavo::host::linux_backend
