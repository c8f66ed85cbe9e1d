// Whether every CPU of the host has the same capacity.
#pragma once

namespace tavo::host::linux_backend {

// Reads <cpu_dir>/cpu<N>/cpu_capacity for every CPU. True when no CPU has
// the attribute (the kernel only publishes it on asymmetric systems), or when
// all that have it agree.
bool cpus_have_equal_capacity(const char* cpu_dir);

}  // namespace tavo::host::linux_backend
