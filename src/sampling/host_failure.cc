#include "sampling/host_failure.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace tavo::sampling {

void throw_host_failure(host::kern_return_t kr) {
  if (kr == host::kNoMemory) throw std::bad_alloc();
  throw std::system_error(EIO, std::generic_category());
}

}  // namespace tavo::sampling
