// The executable of a process, by name, whatever its path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

// The path of the executable of `pid`, under the procfs `root_fd`, into `buf`
// (NUL-terminated): its length above 0, or 0 or less when it has none (a
// kernel thread, a zombie). `st` is a reading of the process's stat. A path
// the kernel cannot give (longer than a page) or that does not fit `buf`
// gives the file's name alone, from the process's mappings; failing that, the
// command name. " (deleted)" goes only from a file that has been unlinked. A
// leader that has exited while its threads run is named through a thread.
//
// The result names `pid`'s holder at the time: the caller proves by a later
// read through a bound descriptor that it was the process it meant.
int read_exe_path(int root_fd, int32_t pid, const StatFields& st, char* buf, size_t size);

}  // namespace tavo::host::linux_backend
