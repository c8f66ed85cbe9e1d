// Parsers of /proc files: pure functions over the bytes a read returned.
//
// Each takes the whole text the kernel gave (it may be truncated, empty or
// hostile in a fixture) and either fills its result or returns false. None
// reads past the view; numbers that do not fit 64 bits are a failure, never a
// wrapped value.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavo::host::linux_backend {

// PF_KTHREAD in the flags field of /proc/<pid>/stat.
inline constexpr uint64_t kPfKthread = 0x00200000;

// The fields of /proc/<pid>/stat that the host reads. Times are clock ticks.
struct StatFields {
  char state = 0;
  uint64_t flags = 0;
  uint64_t minflt = 0;
  uint64_t majflt = 0;
  uint64_t utime = 0;
  uint64_t stime = 0;
  int64_t num_threads = 0;
  uint64_t starttime = 0;
  uint64_t vsize = 0;  // bytes of address space
  // Addresses of the program's layout: they change on every execve (with
  // address randomisation), so they tell a cached executable path apart.
  uint64_t startcode = 0;
  uint64_t endcode = 0;
  uint64_t startstack = 0;
  // FNV-1a of the command name's bytes: with the layout fields, what tells
  // one program image from the next.
  uint64_t name_hash = 0;
  // The command name (at most 63 bytes of it), the last thing to call a
  // process by when its executable cannot be named.
  char comm[64] = {};
  uint32_t comm_len = 0;
};

// /proc/<pid>/stat. The command name sits between the first '(' and the LAST
// ')' and may hold anything, so fields are counted from that last ')'.
// Requires every field up to starttime; the layout fields read as 0 when the
// file ends before them.
bool parse_stat(std::string_view text, StatFields* out);

// True when the stat fields describe a process that has exited: a zombie or
// a dead task. A leader that has exited while its threads run also shows as
// a zombie, but with more than one thread counted.
bool stat_is_exited(const StatFields& st);

struct StatusFields {
  bool has_tgid = false;
  int64_t tgid = 0;
  bool has_voluntary = false;
  uint64_t voluntary_ctxt_switches = 0;
  uint64_t nonvoluntary_ctxt_switches = 0;  // the main thread's alone
  // Memory, in bytes; has_memory once RssAnon was there (kernel threads and
  // zombies have none of these lines).
  bool has_memory = false;
  uint64_t rss_anon = 0;
  uint64_t rss_file = 0;
  uint64_t rss_shmem = 0;
  uint64_t vm_swap = 0;
  uint64_t threads = 0;
};

// /proc/<pid>/status. A key counts only at the start of a line; when a key
// repeats, the last one wins (the name line comes first, so text smuggled
// into it cannot stand in for the kernel's own lines).
bool parse_status(std::string_view text, StatusFields* out);

struct SmapsRollup {
  uint64_t pss = 0;      // bytes
  uint64_t private_ = 0; // Private_Clean + Private_Dirty + Private_Hugetlb, bytes
};

// /proc/<pid>/smaps_rollup: Pss is required.
bool parse_smaps_rollup(std::string_view text, SmapsRollup* out);

struct IoFields {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
};

// /proc/<pid>/io: both read_bytes and write_bytes are required.
bool parse_io(std::string_view text, IoFields* out);

// /proc/<pid>/schedstat: "<on-cpu ns> <run-queue wait ns> <slices>"; the wait.
bool parse_schedstat_wait(std::string_view text, uint64_t* wait_ns);

struct DrmFdinfo {
  bool has_client_id = false;
  uint64_t client_id = 0;
  uint64_t engine_ns = 0;  // sum of every drm-engine-* line in ns, saturating
};

// /proc/<pid>/fdinfo/<fd> of a DRM descriptor. False when it has no
// drm-client-id (not a DRM client).
bool parse_drm_fdinfo(std::string_view text, DrmFdinfo* out);

// A decimal unsigned number with optional surrounding white space
// (sysfs attributes such as cpu_capacity).
bool parse_decimal_file(std::string_view text, uint64_t* out);

// The file name (the last path component, as the kernel wrote it) of the first
// mapping in /proc/<pid>/maps of the file on device major:minor with inode
// `ino`. maps writes a newline in a path as "\012"; a name holding the
// text " (deleted)" at its end may be an unlinked file.
bool find_mapped_file_name(std::string_view maps, uint32_t major, uint32_t minor, uint64_t ino,
                           std::string_view* name);

// ticks * 1e9 / hz, saturating at UINT64_MAX; 0 when hz is 0.
uint64_t ticks_to_ns(uint64_t ticks, uint64_t hz);

// Adds without wrapping: saturates at UINT64_MAX.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

}  // namespace tavo::host::linux_backend
