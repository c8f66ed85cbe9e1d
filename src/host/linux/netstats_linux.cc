#include "host/linux/netstats_linux.h"

namespace tavo::host::linux_backend {

// Not yet backed by the kernel.
NetStats* linux_netstats() { return nullptr; }

}  // namespace tavo::host::linux_backend
