#include "host/linux/bpf/bpf_policy.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tavo::host::linux_backend {

namespace {

bool has_capability(int cap) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned word = static_cast<unsigned>(cap) / 32, bit = static_cast<unsigned>(cap) % 32;
  return word < _LINUX_CAPABILITY_U32S_3 && (data[word].effective & (1u << bit)) != 0;
}

}  // namespace

bool bpf_allowed() {
  const char* off = std::getenv("TAVO_NO_BPF");
  if (off != nullptr && off[0] != '\0' && std::strcmp(off, "0") != 0) return false;
  // Tracing programs need CAP_PERFMON beside CAP_BPF; kernels before those
  // (5.8) ask for CAP_SYS_ADMIN instead.
  return (has_capability(CAP_BPF) && has_capability(CAP_PERFMON)) ||
         has_capability(CAP_SYS_ADMIN);
}

}  // namespace tavo::host::linux_backend
