// Parsers of taskstats replies: pure functions over the bytes received, so
// that truncated, overrunning and misaddressed replies can be tested from
// fixtures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo::host::linux_backend {

struct TaskstatsCounters {
  uint64_t nvcsw = 0;            // voluntary context switches, whole thread group
  uint64_t cpu_delay_total = 0;  // ns waited on a run queue, whole thread group
  uint64_t nivcsw = 0;           // involuntary context switches, whole thread group
};

// The payload of one taskstats reply (after the netlink header): the generic
// netlink header and the attributes. False when it holds no usable stats or
// any attribute, at either level, overruns what holds it; *out is then left
// alone.
bool parse_taskstats_reply(const void* payload, size_t len, TaskstatsCounters* out);

// A chunk of GET requests in flight: sent from `portid`, numbered first_seq
// up to first_seq + n - 1, answered by messages of type `family`.
struct TaskstatsBatch {
  uint32_t portid = 0;
  uint16_t family = 0;
  uint32_t first_seq = 0;
  size_t n = 0;
};

// Walks one received datagram. Each reply to a request of the batch that is
// still unanswered (err[i] == -1) sets err[i]: 0 with out[i] filled, or an
// errno value (EIO for a reply that made no sense). Messages of other senders,
// other requests or other types are skipped; the walk stops at a truncated
// message. Returns how many requests it answered.
size_t parse_taskstats_datagram(const void* buf, size_t len, const TaskstatsBatch& batch,
                                TaskstatsCounters* out, int* err);

// One datagram of the answer to the CTRL_CMD_GETFAMILY request numbered `seq`
// sent from `portid`: sets *family from its CTRL_ATTR_FAMILY_ID. True while
// more of the answer is to come; false once it has ended (its acknowledgement,
// an error, the end of a dump) or made no sense.
bool parse_family_datagram(const void* buf, size_t len, uint32_t seq, uint32_t portid,
                           uint16_t* family);

}  // namespace tavo::host::linux_backend

namespace tavo::host::linux_backend {

// One thread's exit as taskstats announces it to listeners of a CPU mask, or,
// with `group`, the end of a thread group that had more than one thread.
struct TaskstatsExit {
  uint32_t pid = 0;   // the thread's id (the group's for `group`)
  uint32_t tgid = 0;  // its thread group; the pid where the kernel does not say
  bool group = false;
  // The thread was its group's last (the kernel's AGROUP): the process ended.
  bool last_of_group = false;
  // The thread's own counters (unused for `group`).
  uint64_t utime_us = 0;  // tick-sampled
  uint64_t stime_us = 0;
  uint64_t runtime_ns = 0;  // the scheduler's exact total
  uint64_t elapsed_us = 0;  // since the thread started
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t major_faults = 0;
  uint64_t voluntary_switches = 0;
  uint64_t cpu_delay_ns = 0;
  char comm[33] = "";
};

// The exit notices in one received datagram from `family`, appended to
// *out (at most `room` of them). False when a message of that family does
// not hold together; those before it are kept.
bool parse_exit_datagram(const void* buf, size_t len, uint16_t family, TaskstatsExit* out,
                         size_t room, size_t* count);

}  // namespace tavo::host::linux_backend
