// Whether the library may use its BPF programs: the one switch every BPF
// source asks.
#pragma once

namespace tavo::host::linux_backend {

// True unless TAVO_NO_BPF is "1", when the caller may load BPF programs
// (CAP_SYS_ADMIN, or CAP_BPF with CAP_PERFMON, in its effective set) and the
// kernel describes itself in BTF. A program may still fail to load on a
// kernel that lacks what it uses; its source then falls back on its own.
bool bpf_allowed();

}  // namespace tavo::host::linux_backend
