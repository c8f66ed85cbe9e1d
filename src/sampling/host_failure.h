// A host failure that ends a library call, as the exception that the C
// edge (c_call) turns into the call's failure result and errno: ENOMEM for
// want of memory or descriptors, EIO for anything else.
#pragma once

#include "host/host.h"

namespace tavo::sampling {

[[noreturn]] void throw_host_failure(host::kern_return_t kr);

}  // namespace tavo::sampling
