// Whether this process may load BPF programs at all: one switch for every
// BPF source of the library.
#pragma once

namespace tavo::host::linux_backend {

// False when TAVO_NO_BPF is set to anything but "" or "0" (tests, and users
// who must not load programs), or when the caller has neither CAP_BPF with
// CAP_PERFMON nor CAP_SYS_ADMIN in effect. True means only "worth trying": a kernel without
// the program types still fails the load, and the caller falls back.
bool bpf_allowed();

}  // namespace tavo::host::linux_backend
