// Processes that live and die between two passes: their final counters, from
// whichever source catches exits (the BPF hook, or taskstats with
// TAVO_NO_BPF=1), against what the kernel gives their parent at the reaping.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_tcp.h"
#include "support/loopback_udp.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace {

using tavo::testing::burn_cpu_ns;

constexpr uint64_t kFlags = TAVO_SAMPLE_ALL | TAVO_SAMPLE_EXITS;
// What an exiting process runs after its final counters are read, and the
// running thread's time since the scheduler last added it up (at most a
// tick, 10 ms at the lowest HZ).
constexpr uint64_t kExitSlackNs = 13'000'000;
// What the exiting thread runs after its parent has reaped it (the last steps
// of its exit, on another CPU): counted by the hook, too late for the
// reaping's rusage.
constexpr uint64_t kAfterReapNs = 1'000'000;

#define REQUIRE_EXITS(set)                                                        \
  if (!tavo::testing::is_root()) GTEST_SKIP() << "sample sets need root";         \
  tavo_samples* set = tavo_samples_init(kFlags);                                  \
  ASSERT_NE(set, nullptr);                                                        \
  if (std::strcmp(tavo_exit_source(), "none") == 0) GTEST_SKIP() << "no exit source"

const tavo_task_sample* find_exited(const tavo_samples* set, int32_t pid) {
  for (int32_t i = 0; i < tavo_samples_num_exited(set); ++i) {
    const tavo_task_sample* r = tavo_samples_get_exited(set, i);
    if (r->pid == pid) return r;
  }
  return nullptr;
}

const tavo_task_sample* find_live(tavo_samples* set, int32_t pid) {
  for (int32_t i = 0; i < tavo_samples_num_tasks(set); ++i)
    if (tavo_samples_get(set, i)->pid == pid) return tavo_samples_get(set, i);
  return nullptr;
}

uint64_t cpu_of(const tavo_task_sample& r) { return r.power.total_user + r.power.total_system; }

uint64_t cpu_of(const rusage& ru) {
  return (static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000u +
          static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) *
         1000u;
}

// Forks `body`, waits for its end and reaps it; its pid and the rusage the
// kernel gives at the reaping.
template <typename Body>
pid_t run_child(Body body, rusage* ru) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  wait4(pid, &status, 0, ru);
  return pid;
}

// Bytes written to storage, not to a page cache on tmpfs: the build tree.
std::string scratch_file() {
  return std::string(TAVO_TEST_BINARY_DIR) + "/exits_test." + std::to_string(getpid());
}

TEST(Exits, ChildBetweenTwoPassesKeepsItsExactCounters) {
  REQUIRE_EXITS(set);
  ASSERT_GT(tavo_samples_sample(set), 0);
  const std::string path = scratch_file();
  rusage ru{};
  const pid_t pid = run_child(
      [&] {
        burn_cpu_ns(60'000'000);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        static char block[1 << 16];
        std::memset(block, 'x', sizeof block);
        for (int i = 0; i < 16; ++i) (void)!write(fd, block, sizeof block);
        fsync(fd);
        close(fd);
      },
      &ru);
  ASSERT_GT(tavo_samples_sample(set), 0);
  std::remove(path.c_str());
  EXPECT_EQ(find_live(set, pid), nullptr) << "reaped before the pass";
  const tavo_task_sample* r = find_exited(set, pid);
  ASSERT_NE(r, nullptr) << "the child's exit was not caught";
  EXPECT_GE(cpu_of(*r), 60'000'000u);
  EXPECT_LE(cpu_of(*r), cpu_of(ru) + kAfterReapNs);
  EXPECT_GE(cpu_of(*r) + kExitSlackNs, cpu_of(ru));
  EXPECT_EQ(r->diskio_byteswritten / 512, static_cast<uint64_t>(ru.ru_oublock));
  EXPECT_GE(r->diskio_byteswritten, 1u << 20);
  EXPECT_EQ(r->pageins, static_cast<uint64_t>(ru.ru_majflt));
  EXPECT_GT(r->age, 60'000'000u);
  EXPECT_EQ(r->task_port, nullptr);
  EXPECT_STRNE(r->name, "");
  // The next pass has nothing more of it (a busy machine may give its pid to
  // another short-lived process meanwhile: that one is not this one again).
  const tavo_task_sample first = *r;
  ASSERT_GT(tavo_samples_sample(set), 0);
  for (int32_t i = 0; i < tavo_samples_num_exited(set); ++i) {
    const tavo_task_sample* again = tavo_samples_get_exited(set, i);
    if (again->pid == pid) {
      EXPECT_NE(std::memcmp(again, &first, sizeof first), 0);
    }
  }
  EXPECT_EQ(tavo_samples_exits_lost(set), 0u);
  tavo_samples_destroy(set);
}

// The exiting thread runs on past the exit's tracepoint, and the scheduler
// adds up its runtime only at its last switch: a record read at the
// tracepoint misses up to a tick of each process, which over many short
// processes is percents of the machine. The hook's records are what the
// parent gets at the reaping, to the microseconds rusage rounds to.
TEST(Exits, TheHooksRecordHoldsTheLastThreadsWholeRuntime) {
  REQUIRE_EXITS(set);
  if (std::strcmp(tavo_exit_source(), "bpf-exit-hook") != 0)
    GTEST_SKIP() << "taskstats notices come before the last switch";
  ASSERT_GT(tavo_samples_sample(set), 0);
  constexpr int kChildren = 12;
  pid_t pids[kChildren];
  rusage ru[kChildren];
  for (int i = 0; i < kChildren; ++i)
    pids[i] = run_child([&] { burn_cpu_ns(3'000'000 + 700'000 * static_cast<uint64_t>(i)); },
                        &ru[i]);
  ASSERT_GT(tavo_samples_sample(set), 0);
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    const tavo_task_sample* r = find_exited(set, pids[i]);
    ASSERT_NE(r, nullptr);
    // rusage cuts user and system time to microseconds each, and may be
    // taken before the last switch.
    EXPECT_LE(cpu_of(*r), cpu_of(ru[i]) + kAfterReapNs);
    EXPECT_GE(cpu_of(*r), cpu_of(ru[i]));
  }
  tavo_samples_destroy(set);
}

TEST(Exits, ThreadsThatEndAtDifferentTimesAllCount) {
  REQUIRE_EXITS(set);
  ASSERT_GT(tavo_samples_sample(set), 0);
  rusage ru{};
  // Threads 10, 30 and 50 ms; the leader burns 20 ms and exits first.
  const std::string helper = std::string(TAVO_TEST_BINARY_DIR) + "/tests/exits/tavo_threads_end";
  const pid_t pid = run_child(
      [&] { execl(helper.c_str(), "tavo_threads_end", static_cast<char*>(nullptr)); }, &ru);
  ASSERT_GT(tavo_samples_sample(set), 0);
  const tavo_task_sample* r = find_exited(set, pid);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(cpu_of(*r), 110'000'000u);
  EXPECT_LE(cpu_of(*r), cpu_of(ru) + kAfterReapNs);
  EXPECT_GE(cpu_of(*r) + kExitSlackNs, cpu_of(ru));
  int found = 0;
  for (int32_t i = 0; i < tavo_samples_num_exited(set); ++i)
    found += tavo_samples_get_exited(set, i)->pid == pid;
  EXPECT_EQ(found, 1) << "one record per process, not per thread";
  tavo_samples_destroy(set);
}

TEST(Exits, ExecBeforeExitKeepsTheCountersOfBothPrograms) {
  REQUIRE_EXITS(set);
  ASSERT_GT(tavo_samples_sample(set), 0);
  char shell[PATH_MAX];
  ASSERT_NE(realpath("/bin/sh", shell), nullptr);
  rusage ru{};
  const pid_t pid = run_child(
      [] {
        burn_cpu_ns(30'000'000);
        execl("/bin/sh", "sh", "-c", "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done",
              static_cast<char*>(nullptr));
      },
      &ru);
  ASSERT_GT(tavo_samples_sample(set), 0);
  const tavo_task_sample* r = find_exited(set, pid);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(cpu_of(*r), 30'000'000u + 1'000'000u) << "the shell's loop and the burn before";
  EXPECT_GE(cpu_of(*r) + kExitSlackNs, cpu_of(ru));
  const char* base = std::strrchr(shell, '/') + 1;
  // The executable's name, or (taskstats) the command the exec gave it.
  EXPECT_TRUE(std::strcmp(r->name, base) == 0 || std::strcmp(r->name, "sh") == 0)
      << r->name << " vs " << base;
  tavo_samples_destroy(set);
}

// A record's name is the executable's file name, live or exited: a process
// the set listed keeps the name it had there even where the exit source
// gives only the command name; one it never listed has what the source has.
TEST(Exits, AnExitedRecordIsNamedAsItsLiveRecordWas) {
  REQUIRE_EXITS(set);
  tavo::testing::Child seen([](tavo::testing::Child& self) {
    prctl(PR_SET_NAME, "renamed-seen");
    self.signal();
    self.wait();
  });
  ASSERT_TRUE(seen.wait());
  ASSERT_GT(tavo_samples_sample(set), 0);
  const tavo_task_sample* live = find_live(set, seen.pid());
  ASSERT_NE(live, nullptr);
  const std::string live_name = live->name;
  EXPECT_NE(live_name, "renamed-seen") << "a live record carries the executable's name";
  seen.signal();
  seen.reap();
  const pid_t unseen = run_child([] { prctl(PR_SET_NAME, "renamed-unseen"); }, nullptr);
  ASSERT_GT(tavo_samples_sample(set), 0);
  const tavo_task_sample* r = find_exited(set, seen.pid());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->name), live_name);
  r = find_exited(set, unseen);
  ASSERT_NE(r, nullptr);
  if (std::strcmp(tavo_exit_source(), "taskstats") == 0)
    EXPECT_STREQ(r->name, "renamed-unseen");
  else
    EXPECT_EQ(std::string(r->name), live_name) << "the hook reads the executable";
  tavo_samples_destroy(set);
}

TEST(Exits, AnOrphanReapedByASubreaperIsCounted) {
  REQUIRE_EXITS(set);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_GT(tavo_samples_sample(set), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t middle = fork();
  if (middle == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // Orphaned once its parent has gone: this test reaps it.
      usleep(20'000);
      burn_cpu_ns(40'000'000);
      _exit(0);
    }
    (void)!write(fds[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  close(fds[1]);
  pid_t grandchild = -1;
  ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  rusage ru{};
  ASSERT_EQ(wait4(grandchild, nullptr, 0, &ru), grandchild) << "the subreaper reaps it";
  ASSERT_GT(tavo_samples_sample(set), 0);
  const tavo_task_sample* r = find_exited(set, grandchild);
  ASSERT_NE(r, nullptr);
  EXPECT_GE(cpu_of(*r), 40'000'000u);
  EXPECT_GE(cpu_of(*r) + kExitSlackNs, cpu_of(ru));
  EXPECT_NE(find_exited(set, middle), nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  tavo_samples_destroy(set);
}

// run_child, onto `pid` (clone3's set_tid: only this fork is placed, so no
// other test's fork is handed a pid it did not ask for); -1 when the pid is
// taken.
template <typename Body>
pid_t run_child_at(pid_t pid, Body body, rusage* ru) {
  const pid_t got = tavo::testing::fork_at(pid);
  if (got == 0) {
    body();
    _exit(0);
  }
  if (got < 0) return -1;
  int status = 0;
  wait4(got, &status, 0, ru);
  return got;
}

// One pid, two processes, both ended between the passes: the old one grows
// from its record in the earlier pass, the new one from zero, and the sum is
// what the two spent in the interval.
TEST(Exits, ReusedPidBetweenTwoPassesGivesTwoProcesses) {
  REQUIRE_EXITS(before);
  tavo_samples* now = tavo_samples_init(kFlags);
  tavo_samples* growth = tavo_samples_init(TAVO_SAMPLE_ALL);
  bool reused = false;
  for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
    tavo::testing::Child old_one([](tavo::testing::Child& self) {
      burn_cpu_ns(30'000'000);
      self.signal();
      self.wait();
      burn_cpu_ns(20'000'000);
    });
    ASSERT_TRUE(old_one.wait());
    ASSERT_GT(tavo_samples_sample(before), 0);
    ASSERT_GT(tavo_samples_sample(now), 0);  // now's exits start after this
    const tavo_task_sample* seen = find_live(before, old_one.pid());
    ASSERT_NE(seen, nullptr);
    const uint64_t seen_cpu = cpu_of(*seen);
    old_one.signal();
    rusage old_ru{};
    wait4(old_one.pid(), nullptr, 0, &old_ru);
    rusage new_ru{};
    const pid_t pid = old_one.pid();
    old_one.reap();
    const pid_t second = run_child_at(pid, [] { burn_cpu_ns(40'000'000); }, &new_ru);
    if (second != pid) continue;
    reused = true;
    ASSERT_GT(tavo_samples_sample(now), 0);
    tavo_samples_exited_delta(now, before, growth);
    std::vector<const tavo_task_sample*> of_pid;
    for (int32_t i = 0; i < growth->num_tasks; ++i)
      if (growth->tasks[i].pid == pid) of_pid.push_back(&growth->tasks[i]);
    ASSERT_EQ(of_pid.size(), 2u);
    // In the order they exited: the old process first.
    EXPECT_GE(cpu_of(*of_pid[0]) + seen_cpu + kExitSlackNs, cpu_of(old_ru));
    // taskstats splits the final time by raw ticks, the /proc record it grows
    // from by the kernel's adjusted split: field by field the growth can
    // exceed the whole by that drift, up to a tick.
    const uint64_t over =
        std::strcmp(tavo_exit_source(), "taskstats") == 0 ? kExitSlackNs : kAfterReapNs;
    EXPECT_LE(cpu_of(*of_pid[0]) + seen_cpu, cpu_of(old_ru) + over);
    EXPECT_GE(cpu_of(*of_pid[1]), 40'000'000u);
    EXPECT_GE(cpu_of(*of_pid[1]) + kExitSlackNs, cpu_of(new_ru));
  }
  EXPECT_TRUE(reused) << "no fork got the freed pid in 50 tries";
  tavo_samples_destroy(before);
  tavo_samples_destroy(now);
  tavo_samples_destroy(growth);
}

// Two sets by turns, as a tool takes them: each exit lands in one interval
// only, and the live and exited growth of each interval add up to what the
// children spent.
TEST(Exits, SetsTakenByTurnsCountEachExitOnce) {
  REQUIRE_EXITS(a);
  tavo_samples* b = tavo_samples_init(kFlags);
  tavo_samples* live = tavo_samples_init(TAVO_SAMPLE_ALL);
  tavo_samples* ended = tavo_samples_init(TAVO_SAMPLE_ALL);
  tavo_samples* sets[2] = {a, b};
  ASSERT_GT(tavo_samples_sample(a), 0);
  uint64_t counted = 0;
  uint64_t spent = 0;
  std::vector<pid_t> mine;
  for (int interval = 1; interval <= 4; ++interval) {
    rusage ru{};
    mine.push_back(run_child([] { burn_cpu_ns(15'000'000); }, &ru));
    spent += cpu_of(ru);
    tavo_samples* now = sets[interval % 2];
    tavo_samples* before = sets[(interval + 1) % 2];
    ASSERT_GT(tavo_samples_sample(now), 0);
    tavo_samples_delta(now, before, live);
    tavo_samples_exited_delta(now, before, ended);
    for (int32_t i = 0; i < ended->num_tasks; ++i)
      for (pid_t p : mine)
        if (ended->tasks[i].pid == p) counted += cpu_of(ended->tasks[i]);
  }
  EXPECT_GE(counted + 4 * kExitSlackNs, spent);
  EXPECT_LE(counted, spent + 4 * kAfterReapNs) << "an exit counted in two intervals";
  tavo_samples_destroy(a);
  tavo_samples_destroy(b);
  tavo_samples_destroy(live);
  tavo_samples_destroy(ended);
}

// A closed socket's last counts reach the tracker only through the BPF
// programs: sock_diag alone never sees a socket that lived between passes.
bool final_counts_of_closed_sockets() {
  return std::strncmp(tavo_network_source(), "bpf", 3) == 0;
}

// Traffic of a process that lived between two passes is in its exit record,
// over all its sockets: TCP and UDP, sent and received.
TEST(Exits, TrafficOfAChildBetweenTwoPassesIsInItsExitRecord) {
  REQUIRE_EXITS(set);
  if (!final_counts_of_closed_sockets()) GTEST_SKIP() << "no final counts of closed sockets";
  sockaddr_in tcp{}, udp{};
  const int listener = tavo::testing::loopback_tcp_listener(&tcp);
  const int receiver = tavo::testing::loopback_udp(&udp);
  ASSERT_GE(listener, 0);
  ASSERT_GE(receiver, 0);
  constexpr size_t kTcp = 40'000;
  constexpr size_t kDatagram = 1'000;
  constexpr int kDatagrams = 10;
  ASSERT_GT(tavo_samples_sample(set), 0);
  rusage ru{};
  const pid_t pid = run_child(
      [&] {
        if (tavo::testing::send_over_tcp(tcp, kTcp) < 0) _exit(2);
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        char datagram[kDatagram] = {};
        for (int i = 0; i < kDatagrams; ++i)
          if (sendto(u, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&udp),
                     sizeof udp) != static_cast<ssize_t>(sizeof datagram))
            _exit(3);
      },
      &ru);
  ASSERT_GT(tavo_samples_sample(set), 0);
  EXPECT_EQ(find_live(set, pid), nullptr);
  const tavo_task_sample* r = find_exited(set, pid);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->network.pid, pid);
  EXPECT_EQ(r->network.tx_bytes, kTcp + kDatagram * kDatagrams);
  EXPECT_GE(r->network.tx_packets, static_cast<uint64_t>(kDatagrams) + 1);
  close(listener);
  close(receiver);
  tavo_samples_destroy(set);
}

// A process seen with traffic on two sockets, which then sends on a third
// and exits: its exited growth is what it moved since that pass, from its
// totals, not from its busiest socket's count.
TEST(Exits, ExitedTrafficGrowsFromTheTotalsTheLastPassSaw) {
  REQUIRE_EXITS(before);
  if (!final_counts_of_closed_sockets()) GTEST_SKIP() << "no final counts of closed sockets";
  tavo_samples* now = tavo_samples_init(kFlags);
  tavo_samples* growth = tavo_samples_init(TAVO_SAMPLE_ALL);
  sockaddr_in tcp{};
  const int listener = tavo::testing::loopback_tcp_listener(&tcp);
  ASSERT_GE(listener, 0);
  constexpr size_t kFirst = 30'000, kSecond = 20'000, kLast = 10'000;
  tavo::testing::Child child([&](tavo::testing::Child& self) {
    if (tavo::testing::send_over_tcp(tcp, kFirst) < 0 ||
        tavo::testing::send_over_tcp(tcp, kSecond) < 0)
      _exit(2);
    self.signal();
    self.wait();
    if (tavo::testing::send_over_tcp(tcp, kLast) < 0) _exit(2);
  });
  ASSERT_TRUE(child.wait());
  // Counts of open sockets reach the tracker at its next refresh.
  network_usage seen{};
  ASSERT_TRUE(tavo::testing::wait_until([&] {
    if (tavo_samples_sample(before) <= 0) return false;
    return tavo_network_totals(child.pid(), &seen) == 0 && seen.tx_bytes == kFirst + kSecond;
  })) << seen.tx_bytes;
  const tavo_task_sample* live = find_live(before, child.pid());
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->network.tx_bytes, kFirst) << "a record holds its busiest socket";
  ASSERT_GT(tavo_samples_sample(now), 0);  // now's exits start here
  child.signal();
  child.reap();
  ASSERT_GT(tavo_samples_sample(now), 0);
  const tavo_task_sample* r = find_exited(now, child.pid());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->network.tx_bytes, kFirst + kSecond + kLast);
  tavo_samples_exited_delta(now, before, growth);
  const tavo_task_sample* grew = nullptr;
  for (int32_t i = 0; i < growth->num_tasks; ++i)
    if (growth->tasks[i].pid == child.pid()) grew = &growth->tasks[i];
  ASSERT_NE(grew, nullptr);
  EXPECT_EQ(grew->network.tx_bytes, kLast);
  close(listener);
  tavo_samples_destroy(before);
  tavo_samples_destroy(now);
  tavo_samples_destroy(growth);
}

TEST(Exits, NullAndPlainSetsHaveNoExits) {
  errno = 0;
  EXPECT_EQ(tavo_samples_num_exited(nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(tavo_samples_get_exited(nullptr, 0), nullptr);
  EXPECT_EQ(tavo_samples_exits_lost(nullptr), 0u);
  tavo_samples_exited_delta(nullptr, nullptr, nullptr);
  tavo_samples plain{};
  EXPECT_EQ(tavo_samples_num_exited(&plain), 0);
  EXPECT_EQ(tavo_samples_get_exited(&plain, 0), nullptr);
}

}  // namespace
