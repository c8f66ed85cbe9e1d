// Network namespaces of processes: sock_diag dumps and destroy groups see
// only the namespace of the netlink socket, so a socket is opened in each
// namespace that a process lives in, from a helper thread that enters it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavo::host::linux_backend {

// "net:[4026531840]" -> 4026531840; 0 for anything else.
uint64_t parse_netns_link(const char* link, size_t len);

// The namespace of the process on `pid` (or "self"), 0 when it cannot be
// read (gone, or another user's process without the rights).
uint64_t netns_of(const std::string& proc_root, const char* pid);

// Calls fn(namespace, pid) for every process under `proc_root` whose
// namespace can be read.
void for_each_process_netns(const std::string& proc_root,
                            const std::function<void(uint64_t netns, int32_t pid)>& fn);

// Runs `fn` on a helper thread that has entered the network namespace of
// `pid`, so that the sockets it opens belong there; they stay there when the
// thread ends. False, with `fn` not run, when the namespace cannot be
// entered (no CAP_SYS_ADMIN, the process has gone) or is no longer
// `expected` (the pid was reused meanwhile).
bool run_in_netns(const std::string& proc_root, int32_t pid, uint64_t expected,
                  const std::function<void()>& fn);

// Runs `fn` on the calling thread after moving it into the network
// namespace of `pid`, then moves it back into `home` (a descriptor of its
// own namespace). False, with `fn` not run, when the namespace cannot be
// entered or is no longer `expected`; *stranded (when given) is set when the
// thread could not go back.
bool visit_netns(const std::string& proc_root, int32_t pid, uint64_t expected, int home,
                 const std::function<void()>& fn, bool* stranded = nullptr);

}  // namespace tavo::host::linux_backend
