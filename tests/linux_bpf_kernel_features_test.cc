// What the task iterator does on a kernel that lacks an optional member: the
// programs built with TAVO_BPF_TEST_ABSENT ask for members no kernel has, so
// their fallbacks run here, beside the real build on the same kernel.
#include <gtest/gtest.h>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <string>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/process/task_records.h"
#if TAVO_HAVE_BPF
#include "task_counters.skel.h"
#include "task_counters_absent.skel.h"
#endif

namespace tavo::host::linux_backend {
namespace {

#if TAVO_HAVE_BPF

// This process's record from one walk of the iterator `prog`; false when
// the walk did not list it.
bool own_record(bpf_program* prog, std::string* bytes, TaskRecord* out) {
  bpf_link* link = bpf_program__attach_iter(prog, nullptr);
  if (link == nullptr) return false;
  int fd = bpf_iter_create(bpf_link__fd(link));
  bytes->clear();
  char buf[1 << 16];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) bytes->append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  bpf_link__destroy(link);
  TaskRecordReader rd(*bytes);
  while (rd.next(out))
    if (out->head.pid == static_cast<uint32_t>(getpid())) return true;
  return false;
}

// Storage this process is sure to have counted: a file written and synced.
void write_and_sync() {
  char path[] = "/var/tmp/tavo-features.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string block(1 << 16, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(write(fd, block.data(), block.size()), 65536);
  fsync(fd);
  close(fd);
  unlink(path);
}

TEST(BpfKernelFeatures, MissingMembersReadAsZeroAndAreFlagged) {
  if (!bpf_allowed()) GTEST_SKIP() << "the caller may not load BPF programs";
  task_counters* real = task_counters__open_and_load();
  ASSERT_NE(real, nullptr) << "the task iterator does not load on this kernel";
  task_counters_absent* absent = task_counters_absent__open_and_load();
  ASSERT_NE(absent, nullptr) << "a program whose optional members are missing must still load";
  write_and_sync();

  std::string real_bytes, absent_bytes;
  TaskRecord r, a;
  ASSERT_TRUE(own_record(real->progs.task_counters, &real_bytes, &r));
  ASSERT_TRUE(own_record(absent->progs.task_counters, &absent_bytes, &a));

  const uint32_t missing = TAVO_TASK_NO_IO | TAVO_TASK_NO_RUN_DELAY | TAVO_TASK_NO_TASKSTATS;
  EXPECT_EQ(r.head.flags & missing, 0u) << "this kernel has every optional member";
  EXPECT_NE(r.head.pid_inode, 0u) << "pidfs numbers this process";
  EXPECT_GT(r.head.write_bytes + r.head.read_bytes, 0u);

  EXPECT_EQ(a.head.flags & missing, missing);
  EXPECT_EQ(a.head.pid_inode, 0u) << "without pidfs a process has no inode";
  EXPECT_EQ(a.head.read_bytes, 0u);
  EXPECT_EQ(a.head.write_bytes, 0u);
  EXPECT_EQ(a.head.run_delay_ns, 0u) << "neither live threads' wait nor the exited ones' sum";
  // What every kernel has is read the same either way.
  EXPECT_EQ(a.head.start_boottime_ns, r.head.start_boottime_ns);
  EXPECT_GE(a.head.runtime_ns, r.head.runtime_ns);
  EXPECT_GT(a.head.utime_ns + a.head.stime_ns, 0u);
  EXPECT_EQ(std::string(a.name), std::string(r.name));

  // The reader takes such a record as any other: an instance by pid and start.
  TaskReading reading;
  read_task_record(a, static_cast<uint64_t>(sysconf(_SC_CLK_TCK)), true, &reading);
  EXPECT_EQ(reading.id.pid, getpid());
  EXPECT_EQ(reading.id.inode, 0u);
  EXPECT_EQ(reading.counters.read_bytes + reading.counters.write_bytes, 0u);

  task_counters_absent__destroy(absent);
  task_counters__destroy(real);
}

#else

TEST(BpfKernelFeatures, MissingMembersReadAsZeroAndAreFlagged) {
  GTEST_SKIP() << "built without BPF";
}

#endif

}  // namespace
}  // namespace tavo::host::linux_backend
