// Exits that do not fit: the BPF hook's ring buffer and taskstats' socket
// overrun by a burst of exits nobody drains, and the library's journal
// outrun by a set that falls behind. What is lost is counted, never dropped
// silently.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/linux/process/taskstats_exits.h"
#include "host/testing/fake_host.h"
#include "sampling/exit_journal.h"
#include "support/child_process.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/task_exits.h"
#endif

namespace tavo {
namespace {

constexpr int kBurst = 200;

// Forks and reaps `count` children that exit at once; their pids.
std::vector<int32_t> burst_of_exits(int count) {
  std::vector<int32_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) break;
    waitpid(pid, nullptr, 0);
    pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool is_mine(const std::vector<int32_t>& mine, int32_t pid) {
  return std::binary_search(mine.begin(), mine.end(), pid);
}

#if TAVO_HAVE_BPF
TEST(ExitLoss, TheHooksRingBufferOverrunCountsEveryExitItCouldNotHold) {
  if (!testing::is_root()) GTEST_SKIP() << "BPF needs root";
  const char* why = nullptr;
  // One page: room for a handful of exits.
  auto watcher = host::linux_backend::TaskExitWatcher::open(1, &why);
  if (!watcher) GTEST_SKIP() << why;
  const std::vector<int32_t> mine = burst_of_exits(kBurst);
  ASSERT_EQ(mine.size(), static_cast<size_t>(kBurst));
  size_t held = 0;
  size_t mine_held = 0;
  ASSERT_TRUE(watcher->drain([&](const host::linux_backend::TaskRecord& r, uint64_t exit_ns) {
    ++held;
    mine_held += is_mine(mine, static_cast<int32_t>(r.head.pid));
    EXPECT_NE(exit_ns, 0u);
  }));
  EXPECT_GT(held, 0u);
  EXPECT_LT(mine_held, mine.size()) << "one page held every exit";
  // Every child either came through or was counted; other processes of the
  // machine may have exited (and been lost) too.
  EXPECT_GE(mine_held + watcher->lost(), mine.size());
  // Drained, the buffer takes exits again, and the count stays. A record
  // leaves at its last thread's last switch, which can come after the
  // parent has reaped it; and one page can fill with other processes' exits
  // on a busy machine first: drained, then tried again, a bounded number of
  // times.
  const uint64_t lost = watcher->lost();
  size_t next_held = 0;
  for (int attempt = 0; attempt < 100 && next_held == 0; ++attempt) {
    ASSERT_TRUE(watcher->drain([](const host::linux_backend::TaskRecord&, uint64_t) {}));
    const std::vector<int32_t> next = burst_of_exits(1);
    for (int look = 0; look < 20 && next_held == 0; ++look) {
      ASSERT_TRUE(watcher->drain([&](const host::linux_backend::TaskRecord& r, uint64_t) {
        next_held += static_cast<int32_t>(r.head.pid) == next[0];
      }));
      if (next_held == 0) usleep(1000);
    }
  }
  EXPECT_EQ(next_held, 1u);
  EXPECT_GE(watcher->lost(), lost);
}
#endif

TEST(ExitLoss, TaskstatsSocketOverrunIsCounted) {
  if (!testing::is_root()) GTEST_SKIP() << "taskstats listeners need CAP_NET_ADMIN";
  host::kern_return_t kr = host::kIoError;
  // No listening thread and a buffer of a few dozen notices: a burst of
  // exits piles up on the socket until it overruns.
  auto exits = host::linux_backend::TaskstatsExits::open(32 * 1024, &kr, /*listen=*/false);
  if (!exits) {
    GTEST_SKIP() << "no taskstats listener (" << kr << ")";
  }
  const std::vector<int32_t> mine = burst_of_exits(kBurst);
  std::vector<host::ExitedTask> got;
  uint64_t lost = 0;
  exits->take(&got, &lost);
  size_t mine_got = 0;
  for (const host::ExitedTask& e : got) mine_got += is_mine(mine, e.pid);
  EXPECT_LT(mine_got, mine.size()) << "the smallest buffer held every notice";
  // The kernel says that notices were dropped, not how many.
  EXPECT_GE(lost, 1u);
  // And after the overrun the socket carries notices again: drained, it has
  // room for a few dozen, which other exits of a busy machine could still
  // fill first; tried again, a bounded number of times.
  bool carried = false;
  for (int attempt = 0; attempt < 100 && !carried; ++attempt) {
    got.clear();
    exits->take(&got, &lost);
    const std::vector<int32_t> next = burst_of_exits(1);
    got.clear();
    exits->take(&got, &lost);
    carried = std::any_of(got.begin(), got.end(),
                          [&](const host::ExitedTask& e) { return e.pid == next[0]; });
  }
  EXPECT_TRUE(carried) << "no notice came through after the overrun";
  exits.reset();
}

host::ExitedTask exit_of(int32_t pid) {
  host::ExitedTask e;
  e.pid = pid;
  e.start_ns = 1000;
  e.exit_ns = 2000;
  e.user_ns = static_cast<uint64_t>(pid);
  std::strcpy(e.name, "short");
  return e;
}

// Two sets: `keeps_up` passes after every exit, `behind` only at the end,
// when the journal has long wrapped. The host's own losses count to both.
TEST(ExitLoss, ASetThatFallsBehindTheJournalCountsWhatItMissed) {
  host::fake::FakeHost fake;
  sampling::ExitJournal journal(fake);
  ASSERT_EQ(journal.watch(0), host::kSuccess);
  tavo_samples keeps_up{}, behind{};
  journal.add_view(&keeps_up);
  journal.add_view(&behind);
  const size_t total = sampling::ExitJournal::kCapacity + 100;
  size_t seen_by_keeps_up = 0;
  for (size_t i = 0; i < total; ++i) {
    fake.add_exit(exit_of(static_cast<int32_t>(i + 1)));
    if (i % 1000 == 999 || i + 1 == total) {
      journal.pass(&keeps_up, nullptr, 0, 3000 + i, TAVO_SAMPLE_ALL);
      seen_by_keeps_up += static_cast<size_t>(journal.num_exited(&keeps_up));
    }
  }
  fake.add_lost_exits(3);
  journal.pass(&keeps_up, nullptr, 0, 10'000'000, TAVO_SAMPLE_ALL);
  journal.pass(&behind, nullptr, 0, 10'000'000, TAVO_SAMPLE_ALL);
  EXPECT_EQ(seen_by_keeps_up, total);
  EXPECT_EQ(journal.lost(&keeps_up), 3u);
  const auto held = static_cast<size_t>(journal.num_exited(&behind));
  EXPECT_EQ(held, sampling::ExitJournal::kCapacity);
  EXPECT_EQ(journal.lost(&behind), total - held + 3);
  // What it still has are the newest, in the order they exited.
  EXPECT_EQ(journal.exited(&behind, 0)->pid, static_cast<int32_t>(total - held + 1));
  EXPECT_EQ(journal.exited(&behind, static_cast<int32_t>(held - 1))->pid,
            static_cast<int32_t>(total));
  journal.remove_view(&keeps_up);
  journal.remove_view(&behind);
}

}  // namespace
}  // namespace tavo
