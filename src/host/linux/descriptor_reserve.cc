#include "host/linux/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavo::host::linux_backend {

DescriptorReserve::~DescriptorReserve() { give_up(); }

void DescriptorReserve::refill(int fd) {
  if (fd < 0) return;
  while (held_ < kSize) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return;
    fds_[held_++] = d;
  }
}

bool DescriptorReserve::give_up() {
  if (held_ == 0) return false;
  while (held_ > 0) ::close(fds_[--held_]);
  return true;
}

}  // namespace tavo::host::linux_backend
