// The process source the library chose, through the public interface: named
// once, TAVO_NO_BPF=1 keeps /proc, and both sources give one process the
// same record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child_process.h"
#include "tavosample.h"

namespace {

using tavo::testing::Child;

constexpr uint64_t kFlags = TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU | TAVO_SAMPLE_DISK | TAVO_SAMPLE_WAIT;

struct Answer {
  char source[32];
  int32_t result;
  tavo_task_sample record;
};

TEST(ProcessSource, NamedOnceAndTheSwitchKeepsProc) {
  // A quiet process to sample: it burned a few ticks, then stopped.
  Child target([](Child&) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a stopped child must not outlive a failed test
    tavo::testing::burn_cpu_ns(40'000'000);
    raise(SIGSTOP);
    tavo::testing::sleep_forever();
  });
  int status = 0;
  ASSERT_EQ(waitpid(target.pid(), &status, WUNTRACED), target.pid());
  ASSERT_TRUE(WIFSTOPPED(status));

  // The library picks its source at its first use: in a child, before ours.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t forced = fork();
  if (forced == 0) {
    setenv("TAVO_NO_BPF", "1", 1);
    Answer a;
    std::memset(&a, 0, sizeof a);
    std::strncpy(a.source, tavo_process_source(), sizeof a.source - 1);
    a.result = tavo_sample_pid(target.pid(), &a.record, 0, kFlags);
    _exit(write(out[1], &a, sizeof a) == sizeof a ? 0 : 1);
  }
  close(out[1]);
  Answer procfs;
  ASSERT_EQ(read(out[0], &procfs, sizeof procfs), static_cast<ssize_t>(sizeof procfs));
  close(out[0]);
  ASSERT_EQ(waitpid(forced, &status, 0), forced);
  EXPECT_STREQ(procfs.source, "procfs");
  ASSERT_EQ(procfs.result, 0);

  const char* source = tavo_process_source();
  ASSERT_NE(source, nullptr);
  const std::string chosen = source;
  EXPECT_TRUE(chosen == "bpf-task-iterator" || chosen == "procfs") << chosen;
  tavo_task_sample mine;
  ASSERT_EQ(tavo_sample_pid(target.pid(), &mine, 0, kFlags), 0);
  EXPECT_STREQ(tavo_process_source(), source) << "chosen once";

  // The record is packed: fields are copied out before they are compared.
  const tavo_task_sample& p = procfs.record;
  EXPECT_STREQ(mine.name, p.name);
  EXPECT_EQ(int32_t{mine.pid}, int32_t{p.pid});
  struct Field {
    const char* name;
    uint64_t mine, procfs;
  };
  const Field same[] = {
      {"pageins", mine.pageins, p.pageins},
      {"diskio_bytesread", mine.diskio_bytesread, p.diskio_bytesread},
      {"diskio_byteswritten", mine.diskio_byteswritten, p.diskio_byteswritten},
      {"task_interrupt_wakeups", mine.power.task_interrupt_wakeups,
       p.power.task_interrupt_wakeups},
      {"total_wait_state_time", mine.wait_state.total_wait_state_time,
       p.wait_state.total_wait_state_time},
  };
  for (const Field& f : same) EXPECT_EQ(f.mine, f.procfs) << f.name;
  // The task iterator gives CPU time in nanoseconds; /proc in whole ticks.
  const uint64_t tick = 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  const uint64_t user = mine.power.total_user, system = mine.power.total_system;
  EXPECT_EQ(user / tick * tick, uint64_t{p.power.total_user});
  EXPECT_EQ(system / tick * tick, uint64_t{p.power.total_system});
  EXPECT_GE(user + system, 40'000'000u - 2 * tick);
}

}  // namespace
