#include "host/linux/process/task_records.h"

#include <cstring>

#include "host/linux/process/cputime_split.h"
#include "host/linux/proc_parse.h"

namespace tavo::host::linux_backend {

bool TaskRecordReader::next(TaskRecord* out) {
  if (rest_.empty() || malformed_) return false;
  const size_t head = TAVO_TASK_RECORD_HEAD;
  tavo_task_record r{};
  if (rest_.size() < head) {
    malformed_ = true;
    return false;
  }
  std::memcpy(&r, rest_.data(), head);
  if (r.size != head + static_cast<uint64_t>(r.name_len) || r.name_len >= TAVO_TASK_NAME_MAX ||
      r.size > rest_.size()) {
    malformed_ = true;
    return false;
  }
  out->head = r;
  out->name = rest_.substr(head, r.name_len);
  rest_.remove_prefix(r.size);
  return true;
}

void read_task_record(const TaskRecord& r, uint64_t hz, bool equal_capacity, TaskReading* out) {
  const tavo_task_record& h = r.head;
  *out = TaskReading{};
  out->kthread = (h.flags & TAVO_TASK_KTHREAD) != 0;
  out->exited = (h.flags & TAVO_TASK_EXITED) != 0;
  out->zombie = (h.flags & TAVO_TASK_ZOMBIE) != 0;
  out->command_named = (h.flags & (TAVO_TASK_ZOMBIE | TAVO_TASK_COMMAND_NAME)) != 0;
  out->torn = (h.flags & TAVO_TASK_TORN) != 0;
  out->id.pid = static_cast<int32_t>(h.pid);
  out->id.inode = h.pid_inode;
  // As /proc rounds it: whole ticks, truncated.
  const uint64_t tick_ns = hz > 0 && 1000000000u % hz == 0 ? 1000000000u / hz : 10000000u;
  out->id.start_ticks = h.start_boottime_ns / tick_ns;

  ProcessCounters& c = out->counters;
  split_cputime(CputimeRaw{h.utime_ns, h.stime_ns, h.runtime_ns, h.prev_utime_ns, h.prev_stime_ns},
                &c.user_ns, &c.system_ns);
  c.performance_ns = equal_capacity ? saturating_add(c.user_ns, c.system_ns) : 0;
  c.major_faults = h.major_faults;
  c.start_ns = h.start_boottime_ns;
  c.read_bytes = h.read_bytes;
  c.write_bytes = h.write_bytes;
  c.voluntary_switches = h.voluntary_switches;
  c.run_queue_wait_ns = h.run_delay_ns;
}

char task_state_letter(uint32_t state, uint32_t exit_state) {
  // include/linux/sched.h: the reported bits, and the two states /proc
  // reports as others.
  constexpr uint32_t kReport = 0x7f, kReportIdle = 0x80, kIdle = 0x402, kRtlockWait = 0x1000,
                     kUninterruptible = 0x2;
  uint32_t s = (state | exit_state) & kReport;
  if (state == kIdle) s = kReportIdle;
  if (state == kRtlockWait) s = kUninterruptible;
  static constexpr char kLetters[] = "RSDTtXZPI";
  int index = s == 0 ? 0 : 32 - __builtin_clz(s);  // fls()
  return kLetters[index];
}

void read_task_memory(const tavo_task_record& h, uint64_t page_size, ProcessCounters* c) {
  if (!(h.flags & TAVO_TASK_MEMORY)) return;
  auto pages = [&](int64_t n) {
    const uint64_t p = n > 0 ? static_cast<uint64_t>(n) : 0;
    return p > UINT64_MAX / page_size ? UINT64_MAX : p * page_size;
  };
  c->resident_file_bytes = pages(h.rss_pages[0]);
  c->resident_anon_bytes = pages(h.rss_pages[1]);
  c->swap_bytes = pages(h.rss_pages[2]);
  c->resident_shared_bytes = pages(h.rss_pages[3]);
  c->virtual_bytes = pages(static_cast<int64_t>(h.total_vm_pages > INT64_MAX ? INT64_MAX
                                                                              : h.total_vm_pages));
  c->threads = h.threads;
  c->open_fds = h.open_fds;
  c->minor_faults = h.minor_faults;
  c->involuntary_switches = h.involuntary_switches;
  c->state = static_cast<unsigned char>(task_state_letter(h.state, h.exit_state));
}

}  // namespace tavo::host::linux_backend
