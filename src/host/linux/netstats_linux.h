// The network-statistics framework over netlink sock_diag.
#pragma once

#include "host/netstats.h"

namespace tavo::host::linux_backend {

// The process-wide framework instance; never destroyed.
NetStats* linux_netstats();

}  // namespace tavo::host::linux_backend
