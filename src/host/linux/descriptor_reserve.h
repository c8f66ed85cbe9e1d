// A few descriptors held back for the library's own reads, so that a caller
// that uses every other descriptor it has still gets whole passes: when an
// open fails for want of descriptors, the reserve is given up, the read goes
// on one process at a time, and the reserve is taken again afterwards.
#pragma once

#include <cstddef>

namespace tavo::host::linux_backend {

class DescriptorReserve {
 public:
  // Enough for one process's read: stat, io and a pidfd at once.
  static constexpr size_t kSize = 3;

  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Takes descriptors (duplicates of `fd`) until kSize are held or none is
  // left to take.
  void refill(int fd);
  // Closes the held descriptors; false when there were none.
  bool give_up();
  size_t held() const { return held_; }

 private:
  int fds_[kSize] = {-1, -1, -1};
  size_t held_ = 0;
};

}  // namespace tavo::host::linux_backend
