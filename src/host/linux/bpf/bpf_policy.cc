#include "host/linux/bpf/bpf_policy.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

// Older headers lack the split of CAP_SYS_ADMIN (Linux 5.8).
constexpr int kCapPerfmon = 38;
constexpr int kCapBpf = 39;

bool effective(const __user_cap_data_struct (&data)[2], int cap) {
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

bool bpf_allowed() {
  const char* off = std::getenv("TAVO_NO_BPF");
  if (off != nullptr && std::strcmp(off, "1") == 0) return false;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  const bool may_load = effective(data, CAP_SYS_ADMIN) ||
                        (effective(data, kCapBpf) && effective(data, kCapPerfmon));
  return may_load && ::access("/sys/kernel/btf/vmlinux", R_OK) == 0;
}

}  // namespace tavo::host::linux_backend
