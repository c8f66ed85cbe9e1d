// The task table alone: one counted handle per process instance, values that
// never come back for another instance however many are issued, dormant
// bindings kept across listings and let go, a full table that fails one
// insert, and many threads at once.
#include "host/emulated/task_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

// Counts this thread's allocations and fails them on demand, so that the
// table's steady state and its out-of-memory path can be seen.
namespace {
thread_local size_t g_news = 0;
thread_local bool g_fail_new = false;
}  // namespace

void* operator new(std::size_t n) {
  ++g_news;
  if (g_fail_new) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined, the compiler would pair each delete's free() with a
// new and warn of a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tavo::host::emulated {
namespace {

struct FailAllocations {
  FailAllocations() { g_fail_new = true; }
  ~FailAllocations() { g_fail_new = false; }
};

TaskIdentity ident(int32_t pid, uint64_t start = 100) {
  return TaskIdentity{pid, 0x10000 + static_cast<uint64_t>(pid), start};
}

bool names(const TaskTable& t, port_t h, const TaskIdentity& want) {
  TaskIdentity got;
  return t.lookup(h, &got) && got == want;
}

bool looks_up(const TaskTable& t, port_t h) {
  TaskIdentity got;
  return t.lookup(h, &got);
}

bool all_distinct(std::vector<port_t> v) {
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// --- references -------------------------------------------------------------------

TEST(TaskTableShare, OneInstanceIsOneCountedHandle) {
  TaskTable t;
  const TaskIdentity a = ident(10);
  const port_t h = t.insert(a);
  ASSERT_NE(h, kNullPort);
  EXPECT_EQ(t.insert(a), h);
  EXPECT_EQ(t.insert(a, /*own=*/true), h) << "a query joins a listing's handle";
  EXPECT_EQ(t.live(), 1u) << "one handle, three references";

  const port_t other = t.insert(ident(11));
  EXPECT_NE(other, h);
  EXPECT_EQ(t.live(), 2u);
  t.release(other);

  t.release(h);
  t.release(h);
  EXPECT_TRUE(names(t, h, a)) << "one reference left";
  t.release(h);
  EXPECT_FALSE(looks_up(t, h)) << "a released handle is an error";
  EXPECT_EQ(t.live(), 0u);
  EXPECT_FALSE(t.release(h));
  EXPECT_EQ(t.live(), 0u);

  EXPECT_EQ(t.insert(a), h) << "the same process asked for again gets its value back";
  EXPECT_TRUE(names(t, h, a));
  t.release(h);
  EXPECT_EQ(t.live(), 0u);
}

TEST(TaskTableShare, EveryFieldOfTheIdentityTellsInstancesApart) {
  const TaskIdentity base{42, 7000, 555};
  struct Case {
    const char* what;
    TaskIdentity id;
    bool same;
  };
  const Case cases[] = {
      {"identical", {42, 7000, 555}, true},
      {"another pid", {43, 7000, 555}, false},
      {"another pidfs inode", {42, 7001, 555}, false},
      {"another start time", {42, 7000, 556}, false},
      {"no inode known", {42, 0, 555}, false},
  };
  for (const Case& c : cases) {
    TaskTable t;
    const port_t h = t.insert(base);
    const port_t g = t.insert(c.id);
    EXPECT_EQ(g == h, c.same) << c.what;
    EXPECT_TRUE(names(t, h, base)) << c.what;
    EXPECT_TRUE(names(t, g, c.id)) << c.what;
    t.release(g);
    t.release(h);
    EXPECT_EQ(t.live(), 0u) << c.what;
  }
}

TEST(TaskTableShare, ForeignValuesNeitherLookUpNorRelease) {
  TaskTable t;
  const TaskIdentity a = ident(5);
  const port_t h = t.insert(a);
  const uint32_t slot_mask = (1u << TaskTable::kSlotBits) - 1;
  const port_t foreign[] = {
      kNullPort,
      1,
      2,
      3,  // the backend's fixed handles: generation 0
      h & slot_mask,
      h + (1u << TaskTable::kSlotBits),  // the next generation of its slot
      (h & ~slot_mask) | 2,              // a slot never used
      (h & ~slot_mask) | slot_mask,
      0xffffffffu,
  };
  for (port_t f : foreign) {
    EXPECT_FALSE(looks_up(t, f)) << std::hex << f;
    EXPECT_FALSE(t.release(f)) << std::hex << f;
  }
  EXPECT_TRUE(names(t, h, a));
  EXPECT_EQ(t.live(), 1u);
  t.release(h);
}

// A query's handle is its own while no one else holds it: two queries of one
// process get two handles, and the reply to the last release says that a
// query had it.
TEST(TaskTableShare, QueriesKeepTheirHandlesApart) {
  TaskTable t;
  const TaskIdentity a = ident(20);
  bool own = false;
  TaskIdentity got;

  const port_t q1 = t.insert(a, true);
  ASSERT_TRUE(t.lookup(q1, &got, &own));
  EXPECT_TRUE(own);
  const port_t q2 = t.insert(a, true);
  EXPECT_NE(q2, q1) << "a second query while the first holds its handle";
  EXPECT_TRUE(names(t, q1, a));
  EXPECT_TRUE(names(t, q2, a));

  // The older handle is no longer the process's: released, it is gone for
  // good, and later queries get the newer one.
  got = TaskIdentity{};
  EXPECT_TRUE(t.release(q1, &got));
  EXPECT_EQ(got, a);
  EXPECT_FALSE(looks_up(t, q1));
  const port_t listed = t.insert(a);
  EXPECT_EQ(listed, q2) << "a listing joins the query's handle";
  ASSERT_TRUE(t.lookup(q2, &got, &own));
  EXPECT_FALSE(own) << "shared now";
  EXPECT_FALSE(t.release(listed)) << "not the last reference";
  ASSERT_TRUE(t.lookup(q2, &got, &own));
  EXPECT_FALSE(own) << "stays shared until released";
  EXPECT_TRUE(t.release(q2)) << "a query had it";
  EXPECT_EQ(t.live(), 0u);

  const port_t q3 = t.insert(a, true);
  EXPECT_EQ(q3, q2) << "a query after the release gets the value back";
  EXPECT_NE(q3, q1);
  t.release(q3);

  // A handle only listings held answers false, and leaves *id alone.
  const port_t l = t.insert(ident(21));
  got = TaskIdentity{};
  EXPECT_FALSE(t.release(l, &got));
  EXPECT_EQ(got, TaskIdentity{});
  EXPECT_EQ(t.live(), 0u);
}

// --- stale handles ------------------------------------------------------------------

// Millions of handles after a release: the released value never looks up and
// is never issued again, and no value ever names two instances. Few pids, so
// each new instance frees the last one's slot and slots wear out and retire.
TEST(TaskTableStale, ReleasedHandleStaysDeadThroughMillionsOfOthers) {
  TaskTable t;
  const TaskIdentity first = ident(100, 1);
  const port_t h0 = t.insert(first);
  ASSERT_NE(h0, kNullPort);
  t.release(h0);

  constexpr uint32_t kCycles = 3'000'000;
  std::vector<port_t> issued;
  issued.reserve(kCycles);
  size_t failures = 0;
  for (uint32_t i = 0; i < kCycles && failures < 10; ++i) {
    const TaskIdentity id = ident(100 + static_cast<int32_t>(i % 4), i + 2);
    const port_t h = t.insert(id, i % 3 == 0);
    if (h == kNullPort || (h >> TaskTable::kSlotBits) == 0 || h == 0xffffffffu ||
        !names(t, h, id) || looks_up(t, h0)) {
      ADD_FAILURE() << "cycle " << i << " handle " << std::hex << h;
      ++failures;
    }
    issued.push_back(h);
    t.release(h);
    if (i % 1000 == 999) t.begin_listing();
  }
  EXPECT_FALSE(looks_up(t, h0));
  EXPECT_EQ(std::count(issued.begin(), issued.end(), h0), 0);
  EXPECT_TRUE(all_distinct(issued)) << "a value named two instances";
  size_t alive = 0;
  for (port_t h : issued) alive += looks_up(t, h);
  EXPECT_EQ(alive, 0u);
  EXPECT_EQ(t.live(), 0u);
}

// Many instances held at once, then replaced by new instances on the same
// pids, round after round.
TEST(TaskTableStale, ManyHeldInstancesThenTheirSuccessors) {
  TaskTable t;
  constexpr int32_t kProcs = 100'000;
  constexpr int kRounds = 4;
  std::vector<port_t> all;
  std::vector<port_t> previous;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<port_t> held;
    held.reserve(kProcs);
    for (int32_t pid = 1; pid <= kProcs; ++pid) {
      held.push_back(t.insert(ident(pid, 1000 + static_cast<uint64_t>(round))));
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), kNullPort), 0) << "round " << round;
    EXPECT_EQ(t.live(), static_cast<size_t>(kProcs));
    size_t wrong = 0;
    for (int32_t pid = 1; pid <= kProcs; ++pid) {
      wrong += !names(t, held[pid - 1], ident(pid, 1000 + static_cast<uint64_t>(round)));
    }
    EXPECT_EQ(wrong, 0u) << "round " << round;
    size_t stale = 0;
    for (port_t h : previous) stale += looks_up(t, h);
    EXPECT_EQ(stale, 0u) << "round " << round;
    for (port_t h : held) t.release(h);
    all.insert(all.end(), held.begin(), held.end());
    previous = std::move(held);
  }
  EXPECT_TRUE(all_distinct(all));
  EXPECT_EQ(t.live(), 0u);
}

// A slot gives each of its generations once, then retires: the table's
// values run out rather than come round again. One slot stays held
// throughout and keeps working.
TEST(TaskTableStale, UsedUpSlotsRetireInsteadOfWrapping) {
  for (uint32_t slots : {1u, 2u, 5u}) {
    TaskTable t(TaskTable::Limits{.max_slots = slots});
    const TaskIdentity keeper = ident(1);
    const port_t kept = slots > 1 ? t.insert(keeper) : kNullPort;
    std::vector<port_t> issued;
    uint64_t start = 1;
    for (;;) {
      const TaskIdentity id = ident(2, start++);
      const port_t h = t.insert(id);
      if (h == kNullPort) break;
      ASSERT_TRUE(names(t, h, id));
      issued.push_back(h);
      t.release(h);  // dormant; the next instance on pid 2 frees it
      ASSERT_LT(issued.size(), 10'000'000u);
    }
    const size_t wearing = slots > 1 ? slots - 1 : 1;
    EXPECT_EQ(issued.size(), wearing * TaskTable::kMaxGeneration) << slots << " slots";
    EXPECT_TRUE(all_distinct(issued)) << slots << " slots";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(t.insert(ident(3, static_cast<uint64_t>(i))), kNullPort) << "stays full";
    }
    size_t alive = 0;
    for (port_t h : issued) alive += looks_up(t, h);
    EXPECT_EQ(alive, 0u);
    if (slots > 1) {
      EXPECT_TRUE(names(t, kept, keeper)) << slots << " slots";
      EXPECT_EQ(t.insert(keeper), kept);
      t.release(kept);
      t.release(kept);
    }
    EXPECT_EQ(t.live(), 0u);
  }
}

// --- listings ---------------------------------------------------------------------

// A listing over the same processes, again and again, with handles released
// after each pass: the same values every time and not one allocation. Single
// queries in between allocate nothing either, nor does a process replaced on
// its pid, nor one that leaves while another arrives.
TEST(TaskTableListing, SteadyPassesReuseTheirValuesAndAllocateNothing) {
  TaskTable t;
  constexpr int32_t kProcs = 2000;
  std::vector<TaskIdentity> procs;
  for (int32_t pid = 1; pid <= kProcs; ++pid) procs.push_back(ident(pid));
  std::vector<port_t> first, now;
  first.reserve(kProcs);
  now.reserve(kProcs);
  auto pass = [&](std::vector<port_t>* out) {
    t.begin_listing();
    out->clear();
    for (const TaskIdentity& id : procs) out->push_back(t.insert(id));
    for (port_t h : *out) t.release(h);
  };
  // Process i's replacement on its pid, and a newcomer on a pid of its own.
  auto churn = [&](int i) {
    procs[static_cast<size_t>(i)].start_ticks += 1;
    procs.back() = ident(kProcs + 1 + i);
  };

  pass(&first);
  ASSERT_EQ(std::count(first.begin(), first.end(), kNullPort), 0);
  ASSERT_TRUE(all_distinct(first));
  for (int i = 0; i < 5; ++i) {
    churn(i);
    pass(&now);
  }
  pass(&now);
  pass(&now);

  const std::vector<port_t> before = now;
  int moved = 0;
  TaskIdentity got;
  bool own;
  const size_t news = g_news;
  for (int i = 0; i < 50; ++i) {
    pass(&now);
    moved += now != before;
  }
  for (int i = 0; i < 1000; ++i) {
    const port_t h = t.insert(procs[static_cast<size_t>(i)], /*own=*/true);
    moved += h != before[static_cast<size_t>(i)];
    moved += !t.lookup(h, &got, &own);
    t.release(h, &got);
  }
  for (int i = 5; i < 50; ++i) {
    churn(i);
    pass(&now);
  }
  const size_t allocated = g_news - news;
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(allocated, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(before[static_cast<size_t>(i) + 5], first[i + 5]);
  EXPECT_EQ(t.live(), 0u);
}

// A dormant slot lasts until a begin_listing() that follows a whole pass
// without it; a held handle lasts however many listings run.
TEST(TaskTableListing, DormantSlotLastsOneListingWithoutIt) {
  struct Case {
    const char* what;
    int listings_without;  // passes after the one that saw it
    bool insert_between;   // a single query before the last of them
    bool same;
  };
  const Case cases[] = {
      {"no listing since", 0, false, true},
      {"one listing without it", 1, false, true},
      {"two listings without it", 2, false, false},
      {"a query between the listings", 2, true, true},
      {"many listings without it", 5, false, false},
  };
  for (const Case& c : cases) {
    TaskTable t;
    const TaskIdentity a = ident(1), b = ident(2);
    t.begin_listing();
    const port_t ha = t.insert(a);
    const port_t hb = t.insert(b);
    t.release(ha);
    t.release(hb);
    for (int i = 0; i < c.listings_without; ++i) {
      if (c.insert_between && i == c.listings_without - 1) t.release(t.insert(b, true));
      t.begin_listing();
      t.release(t.insert(a));
    }
    const port_t again = t.insert(b);
    EXPECT_EQ(again == hb, c.same) << c.what;
    EXPECT_TRUE(names(t, again, b)) << c.what;
    EXPECT_EQ(t.insert(a), ha) << c.what << ": listed every pass";
    t.release(ha);
    t.release(again);
    EXPECT_FALSE(looks_up(t, hb)) << c.what;
    EXPECT_EQ(t.live(), 0u) << c.what;
  }

  TaskTable t;
  const TaskIdentity a = ident(1);
  t.begin_listing();
  const port_t held = t.insert(a);
  for (int i = 0; i < 5; ++i) t.begin_listing();
  EXPECT_TRUE(names(t, held, a)) << "held through listings";
  t.release(held);
  EXPECT_EQ(t.dormant(), 1u);
  t.begin_listing();
  EXPECT_EQ(t.dormant(), 0u) << "its last insert came before the previous listing";
  const port_t fresh = t.insert(a);
  EXPECT_NE(fresh, held);
  t.release(fresh);
}

TEST(TaskTableListing, AnotherInstanceOnThePidFreesTheDormantBinding) {
  TaskTable t;
  const TaskIdentity old_one = ident(5, 1), new_one = ident(5, 2);
  const port_t h_old = t.insert(old_one);
  t.release(h_old);
  EXPECT_EQ(t.dormant(), 1u);
  const port_t h_new = t.insert(new_one);
  EXPECT_NE(h_new, h_old);
  EXPECT_EQ(t.dormant(), 0u) << "the old binding is of no more use";
  EXPECT_FALSE(looks_up(t, h_old));
  const port_t h_back = t.insert(old_one);
  EXPECT_NE(h_back, h_old) << "freed: even the old identity gets a new value";
  EXPECT_TRUE(names(t, h_back, old_one));
  EXPECT_TRUE(names(t, h_new, new_one)) << "a held handle of another instance stays";
  t.release(h_back);
  t.release(h_new);
  EXPECT_EQ(t.live(), 0u);
}

// Without listings, released handles keep at most the reserve dormant,
// dropping the oldest; a listing's own slots do not count against it.
TEST(TaskTableListing, DormantSlotsAreCapped) {
  constexpr size_t kReserve = 8;
  {
    TaskTable t(TaskTable::Limits{.dormant_reserve = kReserve});
    std::vector<port_t> first;
    for (int32_t pid = 1; pid <= 20; ++pid) {
      first.push_back(t.insert(ident(pid), true));
      t.release(first.back());
      EXPECT_LE(t.dormant(), kReserve);
    }
    EXPECT_EQ(t.dormant(), kReserve);
    for (int32_t pid = 1; pid <= 20; ++pid) {
      const port_t h = t.insert(ident(pid), true);
      EXPECT_EQ(h == first[static_cast<size_t>(pid - 1)], pid > 20 - static_cast<int>(kReserve))
          << "pid " << pid;
    }
  }
  {
    TaskTable t(TaskTable::Limits{.dormant_reserve = kReserve});
    constexpr int32_t kProcs = 100;
    std::vector<port_t> first(kProcs), again(kProcs);
    t.begin_listing();
    for (int32_t pid = 1; pid <= kProcs; ++pid) first[pid - 1] = t.insert(ident(pid));
    for (port_t h : first) t.release(h);
    EXPECT_EQ(t.dormant(), static_cast<size_t>(kProcs));
    t.begin_listing();
    EXPECT_EQ(t.dormant(), static_cast<size_t>(kProcs)) << "listed in the previous pass";
    for (int32_t pid = 1; pid <= kProcs; ++pid) again[pid - 1] = t.insert(ident(pid));
    EXPECT_EQ(again, first);
    for (port_t h : again) t.release(h);
    t.begin_listing();
    t.begin_listing();
    EXPECT_EQ(t.dormant(), 0u);
  }
}

// --- a full table ---------------------------------------------------------------------

TEST(TaskTableFull, NoSlotLeftFailsThatInsertOnly) {
  TaskTable t(TaskTable::Limits{.max_slots = 4});
  std::vector<port_t> held;
  for (int32_t pid = 1; pid <= 4; ++pid) held.push_back(t.insert(ident(pid)));
  ASSERT_EQ(std::count(held.begin(), held.end(), kNullPort), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.insert(ident(50 + i)), kNullPort);
  EXPECT_EQ(t.insert(ident(1)), held[0]) << "a held process still shares";
  t.release(held[0]);
  EXPECT_EQ(t.live(), 4u);
  for (int32_t pid = 1; pid <= 4; ++pid) EXPECT_TRUE(names(t, held[pid - 1], ident(pid)));

  // A released one is dormant; a new process takes its slot.
  t.release(held[3]);
  const port_t newcomer = t.insert(ident(60));
  ASSERT_NE(newcomer, kNullPort);
  EXPECT_NE(newcomer, held[3]);
  EXPECT_FALSE(looks_up(t, held[3]));
  EXPECT_EQ(t.insert(ident(4)), kNullPort) << "its binding is gone, and the table full";
  t.release(newcomer);
  for (int i = 0; i < 3; ++i) t.release(held[static_cast<size_t>(i)]);
  EXPECT_EQ(t.live(), 0u);
}

TEST(TaskTableFull, OutOfMemoryFailsThatInsertOnly) {
  TaskTable t;
  port_t none = kNullPort;
  {
    FailAllocations fail;
    none = t.insert(ident(1));
  }
  EXPECT_EQ(none, kNullPort) << "an empty table cannot grow";
  EXPECT_EQ(t.live(), 0u);
  const port_t a = t.insert(ident(1));
  ASSERT_NE(a, kNullPort);
  port_t shared = kNullPort, other = kNullPort;
  bool released = false, alive = false;
  {
    FailAllocations fail;
    shared = t.insert(ident(1), true);
    other = t.insert(ident(2));
    alive = names(t, a, ident(1));
    released = !t.release(shared) && names(t, a, ident(1));
  }
  EXPECT_EQ(shared, a) << "sharing needs no memory";
  EXPECT_EQ(other, kNullPort);
  EXPECT_TRUE(alive);
  EXPECT_TRUE(released);
  EXPECT_EQ(t.live(), 1u);
  const port_t b = t.insert(ident(2));
  EXPECT_NE(b, kNullPort) << "works again once memory does";
  t.release(b);
  t.release(a);
  EXPECT_EQ(t.live(), 0u);
}

// The real bounds: every slot the bits allow, then one more.
TEST(TaskTableFull, EverySlotInUse) {
  TaskTable t;
  std::vector<port_t> held;
  held.reserve(TaskTable::kMaxSlots);
  for (uint32_t i = 0; i < TaskTable::kMaxSlots; ++i) {
    held.push_back(t.insert(ident(static_cast<int32_t>(i + 1))));
  }
  EXPECT_EQ(std::count(held.begin(), held.end(), kNullPort), 0);
  EXPECT_EQ(t.live(), static_cast<size_t>(TaskTable::kMaxSlots));
  EXPECT_EQ(t.insert(ident(-1)), kNullPort);
  EXPECT_EQ(t.insert(ident(1)), held[0]);
  t.release(held[0]);
  EXPECT_TRUE(names(t, held.back(), ident(static_cast<int32_t>(TaskTable::kMaxSlots))));
  EXPECT_EQ(*std::max_element(held.begin(), held.end()) & ((1u << TaskTable::kSlotBits) - 1),
            TaskTable::kMaxSlots);
  t.release(held[1]);
  const port_t last = t.insert(ident(-1));
  EXPECT_NE(last, kNullPort) << "a released slot serves the next process";
  t.release(last);
  for (size_t i = 2; i < held.size(); ++i) t.release(held[i]);
  t.release(held[0]);
  EXPECT_EQ(t.live(), 0u);
}

// --- threads ----------------------------------------------------------------------

// Threads querying shared and private processes while a listing runs: a
// handle held always names its process, and no value names two instances.
TEST(TaskTableThreads, QueriesAndListingsAtOnce) {
  TaskTable t(TaskTable::Limits{.dormant_reserve = 16});
  constexpr int kThreads = 6;
  constexpr int kShared = 64;
  constexpr int kRounds = 20'000;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // Per thread: (handle, identity key) pairs seen.
  std::vector<std::vector<std::pair<port_t, uint64_t>>> seen(kThreads + 1);
  auto key = [](const TaskIdentity& id) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(id.pid)) << 32) | id.start_ticks;
  };
  auto check = [&](port_t h, const TaskIdentity& id, std::vector<std::pair<port_t, uint64_t>>* out) {
    if (h == kNullPort || !names(t, h, id)) wrong.fetch_add(1);
    out->emplace_back(h, key(id));
  };

  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      std::mt19937 rng(static_cast<uint32_t>(n));
      auto* out = &seen[static_cast<size_t>(n)];
      for (int i = 0; i < kRounds; ++i) {
        // Shared processes, some of them replaced on their pid now and then.
        const int32_t pid = static_cast<int32_t>(rng() % kShared) + 1;
        const TaskIdentity shared = ident(pid, static_cast<uint64_t>(i / 5000));
        const port_t a = t.insert(shared, rng() % 2 == 0);
        const port_t b = t.insert(shared, rng() % 2 == 0);
        check(a, shared, out);
        check(b, shared, out);
        const TaskIdentity mine = ident(1000 + n, static_cast<uint64_t>(i));
        const port_t c = t.insert(mine, true);
        check(c, mine, out);
        t.release(a);
        if (!names(t, b, shared)) wrong.fetch_add(1);
        t.release(b);
        t.release(c);
      }
    });
  }
  threads.emplace_back([&] {
    auto* out = &seen[kThreads];
    std::vector<port_t> listed;
    for (uint64_t pass = 0; !stop.load(); ++pass) {
      t.begin_listing();
      listed.clear();
      for (int32_t pid = 1; pid <= kShared; ++pid) {
        const TaskIdentity id = ident(pid, pass % 3);
        listed.push_back(t.insert(id));
        check(listed.back(), id, out);
      }
      for (port_t h : listed) t.release(h);
    }
  });
  for (int n = 0; n < kThreads; ++n) threads[static_cast<size_t>(n)].join();
  stop = true;
  threads.back().join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.live(), 0u);
  std::vector<std::pair<port_t, uint64_t>> all;
  for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  size_t twice = 0;
  for (size_t i = 1; i < all.size(); ++i) twice += all[i].first == all[i - 1].first;
  EXPECT_EQ(twice, 0u) << "a value named two instances";
}

}  // namespace
}  // namespace tavo::host::emulated
