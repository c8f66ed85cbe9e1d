// The task iterator's records as read back from arbitrary bytes: each record
// returned lies within the input and holds together, the walk agrees with a
// plain one over the size fields, and the user/system split of every record
// keeps /proc's rules.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "host/linux/process/cputime_split.h"
#include "host/linux/process/task_records.h"

using namespace tavo::host::linux_backend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tavo::fuzz::ExactCopy in(data, size);
  const std::string_view bytes = in.view();
  TaskRecordReader rd(bytes);
  TaskRecord r;
  size_t at = 0;  // the plain walk: head, then the name its size field claims
  while (rd.next(&r)) {
    FUZZ_CHECK(at + TAVO_TASK_RECORD_HEAD <= size);
    uint32_t rec_size, name_len;
    std::memcpy(&rec_size, in.data() + at, sizeof rec_size);
    std::memcpy(&name_len, in.data() + at + 12, sizeof name_len);
    FUZZ_CHECK(rec_size == r.head.size && name_len == r.head.name_len);
    FUZZ_CHECK(rec_size == TAVO_TASK_RECORD_HEAD + name_len && name_len < TAVO_TASK_NAME_MAX);
    FUZZ_CHECK(r.name.data() == bytes.data() + at + TAVO_TASK_RECORD_HEAD);
    FUZZ_CHECK(r.name.size() == name_len && at + rec_size <= size);
    at += rec_size;

    TaskReading t;
    read_task_record(r, 100, true, &t);
    FUZZ_CHECK(t.id.pid == static_cast<int32_t>(r.head.pid));
    FUZZ_CHECK(t.id.start_ticks == r.head.start_boottime_ns / 10000000u);
    const tavo_task_record& h = r.head;
    const uint64_t user = t.counters.user_ns, system = t.counters.system_ns;
    if (h.prev_utime_ns + h.prev_stime_ns >= h.runtime_ns ||
        h.prev_utime_ns + h.prev_stime_ns < h.prev_utime_ns) {
      // Not past the last answer (or a sum that wrapped): the last answer.
      if (h.prev_utime_ns + h.prev_stime_ns >= h.prev_utime_ns) {
        FUZZ_CHECK(user == h.prev_utime_ns && system == h.prev_stime_ns);
      }
    } else {
      FUZZ_CHECK(user + system == h.runtime_ns);
      FUZZ_CHECK(user >= h.prev_utime_ns && system >= h.prev_stime_ns);
    }
  }
  // The walk stops at the end, or where a record does not hold together.
  FUZZ_CHECK(rd.malformed() == (at != size));
  return 0;
}
