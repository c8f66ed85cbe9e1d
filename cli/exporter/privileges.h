// The exporter's capabilities after start-up: once the BPF programs are
// loaded and the sockets open, it keeps only what every later pass uses.
#ifndef TAVO_CLI_EXPORTER_PRIVILEGES_H
#define TAVO_CLI_EXPORTER_PRIVILEGES_H

#include <string>

namespace tavo::cli::exporter {

// Keeps, of what the process holds, CAP_NET_ADMIN (taskstats, the socket
// diagnostics of a namespace seen later), CAP_SYS_PTRACE and
// CAP_DAC_READ_SEARCH (/proc/<pid>/io, exe, fd of other users' processes),
// CAP_SYS_ADMIN (entering a network namespace seen later) and what `extra`
// asks for; drops every other capability from the effective, permitted,
// inheritable, ambient and (with CAP_SETPCAP) bounding sets, and sets
// no_new_privs. False with the reason in `error` when the kernel refuses.
//
// Capabilities belong to a thread: this changes the calling thread, and the
// threads it starts afterwards are born with the smaller set. A thread that
// was running before keeps its own.
struct ExtraCapabilities {
  bool file_writes = false;   // CAP_DAC_OVERRIDE: a textfile directory of another user's
  bool low_port = false;      // CAP_NET_BIND_SERVICE: listening below port 1024
};
bool drop_startup_capabilities(ExtraCapabilities extra, std::string& error);

}  // namespace tavo::cli::exporter

#endif
