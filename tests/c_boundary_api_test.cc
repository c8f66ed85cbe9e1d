// The edge of the C interface, through the shared libraries: every exported
// function called with a null pointer gives its documented result, and running
// out of memory never lets a C++ exception out. Each case runs in a forked
// child, so that a crash or a terminate is reported as a failure of that case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tavoenergy.h"
#include "tavosample.h"

// The sanitizers reserve terabytes of address space for their shadow memory:
// no small RLIMIT_AS leaves them room to start a thread or map a page.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVO_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TAVO_TEST_SANITIZER 1
#endif
#endif

namespace {

// Exit codes of a child, besides 0 for "as documented".
constexpr int kWrongResult = 1;
constexpr int kTerminated = 77;  // std::terminate ran: an exception got loose
constexpr int kEscaped = 78;     // an exception reached the caller
constexpr int kWrongErrno = 79;

struct ChildEnd {
  bool finished = false;  // false: still running at the deadline, then killed
  int status = 0;
  std::string err;  // what the child wrote to standard error
};

std::string describe(const ChildEnd& end) {
  if (!end.finished) return "did not finish";
  if (WIFSIGNALED(end.status))
    return "killed by " + std::string(strsignal(WTERMSIG(end.status))) + "; stderr: " + end.err;
  return "exit " + std::to_string(WEXITSTATUS(end.status)) + "; stderr: " + end.err;
}

// Runs `body` in a child whose standard error goes to a file, and waits for it
// at most `limit_s` seconds. The child exits 0 unless `body` exits otherwise;
// a terminate in any of its threads exits kTerminated.
ChildEnd run_in_child(const std::function<void()>& body, int limit_s = 60) {
  FILE* err = tmpfile();
  if (err == nullptr) return {};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(err), STDERR_FILENO);
    std::set_terminate([] { _exit(kTerminated); });
    try {
      body();
    } catch (...) {
      _exit(kEscaped);
    }
    _exit(0);
  }
  ChildEnd end;
  timespec pause{0, 5'000'000};
  for (long waited_ms = 0; waited_ms < limit_s * 1000L; waited_ms += 5) {
    if (waitpid(pid, &end.status, WNOHANG) == pid) {
      end.finished = true;
      break;
    }
    nanosleep(&pause, nullptr);
  }
  if (!end.finished) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  rewind(err);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, err)) > 0) end.err.append(buf, n);
  fclose(err);
  return end;
}

// --- Null pointers ----------------------------------------------------------

// A set with two records, built by hand: enough for the functions that read
// or write records to reach the null pointer beside it.
struct TwoRecords {
  TwoRecords() {
    set.num_tasks = 2;
    set.max_tasks = 2;
    set.flags = TAVO_SAMPLE_CPU;
    set.tasks = static_cast<tavo_task_sample*>(calloc(2, sizeof(tavo_task_sample)));
    set.tasks[0].pid = 1;
    set.tasks[1].pid = 2;
    set.task_ports = nullptr;
  }
  ~TwoRecords() { free(set.tasks); }
  TwoRecords(const TwoRecords&) = delete;
  TwoRecords& operator=(const TwoRecords&) = delete;
  tavo_samples set;
};

tavo_task_sample filled_record() {
  tavo_task_sample r;
  memset(&r, 0x5a, sizeof r);
  return r;
}

bool unchanged(const tavo_samples& s) { return s.num_tasks == 2 && s.tasks[0].pid == 1; }

struct NullCase {
  const char* name;
  // Runs in the child: true when the call gave its documented result.
  std::function<bool()> call;
};

// `call` (true when its result is the documented one) set errno to EINVAL.
template <typename F>
bool einval(F call) {
  errno = 0;
  bool documented = call();
  return documented && errno == EINVAL;
}

const NullCase kNullCases[] = {
    {"SamplePid",
     [] {
       return einval([] { return tavo_sample_pid(getpid(), nullptr, 0, TAVO_SAMPLE_ALL) == -1; });
     }},
    {"SampleTask",
     [] {
       uint32_t task = 0;
       if (tavo_task_for_pid(getpid(), &task) != 0) return false;
       return einval([&] { return tavo_sample_task(task, nullptr, 0, TAVO_SAMPLE_ALL) == -1; });
     }},
    {"SampleTaskAndPid",
     [] {
       uint32_t task = 0;
       if (tavo_task_for_pid(getpid(), &task) != 0) return false;
       return einval([&] {
         return tavo_sample_task_and_pid(task, getpid(), nullptr, 0, TAVO_SAMPLE_ALL) == -1;
       });
     }},
    {"TaskForPid",
     [] { return einval([] { return tavo_task_for_pid(getpid(), nullptr) == -1; }); }},
    {"SamplesSample", [] { return einval([] { return tavo_samples_sample(nullptr) == 0; }); }},
    {"SamplesNumTasks", [] { return einval([] { return tavo_samples_num_tasks(nullptr) == 0; }); }},
    {"SamplesGet", [] { return einval([] { return tavo_samples_get(nullptr, 0) == nullptr; }); }},
    {"SamplesGetExtra",
     [] { return einval([] { return tavo_samples_get_extra(nullptr, 0) == nullptr; }); }},
    {"SamplePidExtra",
     [] {
       uint64_t unread = 0;
       tavo_task_extra extra{};
       extra.size = sizeof extra;
       return einval([&] {
         return tavo_sample_pid_extra(getpid(), nullptr, &extra, 0, TAVO_SAMPLE_MEMORY,
                                      &unread) == -1;
       });
     }},
    {"SampleTaskExtraShortExtension",
     [] {
       uint32_t task = 0;
       if (tavo_task_for_pid(getpid(), &task) != 0) return false;
       tavo_task_sample r;
       tavo_task_extra extra{};
       extra.size = 4;  // not even its size and pid
       return einval([&] {
         return tavo_sample_task_extra(task, &r, &extra, 0, TAVO_SAMPLE_MEMORY, nullptr) == -1 &&
                extra.size == 4;
       });
     }},
    {"SamplesToArrayNullSet",
     [] {
       tavo_task_sample out = filled_record();
       return einval([&] {
         tavo_samples_to_array(nullptr, &out);
         return out.pid == 0x5a5a5a5a;
       });
     }},
    {"SamplesToArrayNullOut",
     [] {
       TwoRecords a;
       return einval([&] {
         tavo_samples_to_array(&a.set, nullptr);
         return unchanged(a.set);
       });
     }},
    // As free(): no error, errno untouched.
    {"SamplesDestroy",
     [] {
       errno = 0;
       tavo_samples_destroy(nullptr);
       return errno == 0;
     }},
    {"SamplesKeepPorts",
     [] { return einval([] { return tavo_samples_keep_ports(nullptr) == -1; }); }},
    {"SamplesReleasePorts",
     [] {
       return einval([] {
         tavo_samples_release_ports(nullptr);
         return true;
       });
     }},
    {"SamplesCopyNullDest",
     [] {
       TwoRecords src;
       return einval([&] {
         tavo_samples_copy(nullptr, &src.set);
         return unchanged(src.set);
       });
     }},
    {"SamplesCopyNullSrc",
     [] {
       TwoRecords dest;
       return einval([&] {
         tavo_samples_copy(&dest.set, nullptr);
         return unchanged(dest.set);
       });
     }},
    {"SamplesDeltaNullNow",
     [] {
       TwoRecords before, delta;
       return einval([&] {
         tavo_samples_delta(nullptr, &before.set, &delta.set);
         return unchanged(delta.set);
       });
     }},
    {"SamplesDeltaNullBefore",
     [] {
       TwoRecords now, delta;
       return einval([&] {
         tavo_samples_delta(&now.set, nullptr, &delta.set);
         return unchanged(delta.set);
       });
     }},
    {"SamplesDeltaNullOut",
     [] {
       TwoRecords now, before;
       return einval([&] {
         tavo_samples_delta(&now.set, &before.set, nullptr);
         return unchanged(now.set);
       });
     }},
    // The network queries reach their pointers only once the tracker runs.
    {"NetworkUsagePidNullOut",
     [] {
       network_usage_init();
       return einval([] {
         get_network_usage_pid(getpid(), nullptr, 0);
         return true;
       });
     }},
    {"NetworkUsageNullRecordsOnlyRefreshes",
     [] {
       network_usage_init();
       get_network_usage(nullptr, 3);
       return true;
     }},
    {"NetworkTotalsNullOut",
     [] { return einval([] { return tavo_network_totals(getpid(), nullptr) == -1; }); }},
    {"SubtractNullNow",
     [] {
       tavo_task_sample b = filled_record(), out = filled_record();
       return einval([&] {
         return tavo_task_subtract(nullptr, &b, &out, nullptr) == -1 && out.pid == 0x5a5a5a5a;
       });
     }},
    {"SubtractNullBefore",
     [] {
       tavo_task_sample a = filled_record(), out = filled_record();
       return einval([&] {
         return tavo_task_subtract(&a, nullptr, &out, nullptr) == -1 && out.pid == 0x5a5a5a5a;
       });
     }},
    {"SubtractNullOut",
     [] {
       tavo_task_sample a = filled_record(), b = filled_record();
       uint8_t flag = 0;
       return einval([&] { return tavo_task_subtract(&a, &b, nullptr, &flag) == -1 && flag == 0; });
     }},
    {"EnergySourceWithoutRoomForZones",
     [] {
       char zones[4] = "xyz";
       const char* a = tavo_energy_source(nullptr, 16);
       const char* b = tavo_energy_source(zones, 0);
       return a != nullptr && b != nullptr && std::strcmp(a, b) == 0 &&
              std::strcmp(zones, "xyz") == 0;
     }},
    {"SubtractNullFlagIsAllowed",
     [] {
       tavo_task_sample a = filled_record(), b = filled_record(), out;
       return tavo_task_subtract(&a, &b, &out, nullptr) == 0 && out.power.total_user == 0;
     }},
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullArgument : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullArgument, GivesTheDocumentedResultWithoutCrashing) {
  const NullCase& c = GetParam();
  ChildEnd end = run_in_child([&c] {
    if (!c.call()) _exit(kWrongResult);
  });
  ASSERT_TRUE(end.finished && WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
      << c.name << ": " << describe(end);
}

INSTANTIATE_TEST_SUITE_P(EveryExport, NullArgument, ::testing::ValuesIn(kNullCases),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Out of memory ----------------------------------------------------------

size_t address_space_in_use() {
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr || fscanf(f, "%ld", &pages) != 1) abort();
  fclose(f);
  return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void limit_address_space(size_t headroom) {
  rlimit r;
  r.rlim_cur = r.rlim_max = address_space_in_use() + headroom;
  if (setrlimit(RLIMIT_AS, &r) != 0) abort();
}

// A child that saw an exported call report ENOMEM or EAGAIN (a thread that
// could not be started), every result as documented.
constexpr int kSawNoMemory = 3;

// What the calls of one child saw.
struct Seen {
  bool no_memory = false;
  // A failure result must say why: errno is one of `allowed`, and ENOMEM is
  // what this test is after.
  void failure(std::initializer_list<int> allowed) {
    int e = errno;
    if (e == ENOMEM || e == EAGAIN) no_memory = true;
    for (int a : allowed)
      if (e == a) return;
    _exit(kWrongErrno);
  }
  [[noreturn]] void exit() const { _exit(no_memory ? kSawNoMemory : 0); }
};

// Each scenario calls one family of functions that allocate, a few times
// over, with little address space left: each call must return its result (a
// failure result is fine, and the caller goes on); nothing stops the process. Which call runs out
// first depends on the headroom and on what ran before, so each scenario runs
// under a sweep of headrooms.
void sample_sets(uint64_t flags) {
  Seen seen;
  for (int round = 0; round < 3; ++round) {
    errno = 0;
    tavo_samples* set = tavo_samples_init(flags);
    if (set == nullptr) {
      seen.failure({ENOMEM, EAGAIN, EIO});
      continue;
    }
    for (int pass = 0; pass < 3; ++pass) {
      errno = 0;
      int32_t n = tavo_samples_sample(set);
      // A pass always holds pid 0: no records means the pass failed.
      if (n < 0 || n != tavo_samples_num_tasks(set)) _exit(kWrongResult);
      if (n == 0) seen.failure({ENOMEM, EAGAIN, EIO});
    }
    tavo_samples_destroy(set);
  }
  seen.exit();
}

// Copy and difference grow their destination: a failed growth is ENOMEM
// and a destination without records, never a stop.
void copies_and_deltas() {
  Seen seen;
  tavo_samples* now = tavo_samples_init(TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK);
  tavo_samples* before = tavo_samples_init(TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK);
  if (now == nullptr || before == nullptr) {
    seen.failure({ENOMEM, EAGAIN, EIO});
    seen.exit();
  }
  for (int round = 0; round < 3; ++round) {
    tavo_samples_copy(before, now);
    errno = 0;
    if (tavo_samples_sample(now) == 0) seen.failure({ENOMEM, EAGAIN, EIO});
    for (tavo_samples* dest : {before, now}) {
      tavo_samples* fresh = tavo_samples_init(0);
      if (fresh == nullptr) {
        seen.failure({ENOMEM, EAGAIN, EIO});
        continue;
      }
      errno = 0;
      tavo_samples_copy(fresh, dest);
      if (errno != 0) {
        seen.failure({ENOMEM});
        if (tavo_samples_num_tasks(fresh) != 0) _exit(kWrongResult);
      } else if (tavo_samples_num_tasks(fresh) != tavo_samples_num_tasks(dest)) {
        _exit(kWrongResult);
      }
      errno = 0;
      tavo_samples_delta(now, before, fresh);
      if (errno != 0) {
        seen.failure({ENOMEM});
        if (tavo_samples_num_tasks(fresh) != 0) _exit(kWrongResult);
      } else if (tavo_samples_num_tasks(fresh) != tavo_samples_num_tasks(now)) {
        _exit(kWrongResult);
      }
      tavo_samples_destroy(fresh);
    }
  }
  tavo_samples_destroy(now);
  tavo_samples_destroy(before);
  seen.exit();
}

void single_samples() {
  Seen seen;
  for (int round = 0; round < 3; ++round) {
    tavo_task_sample r;
    errno = 0;
    if (tavo_sample_pid(getpid(), &r, 0, TAVO_SAMPLE_ALL) == 0) continue;
    // -1 is also the sampler's answer to a read that the kernel refused for
    // want of memory, with its message and the kernel's errno.
    if (errno == ENOMEM || errno == EAGAIN) seen.no_memory = true;
  }
  seen.exit();
}

void tracker_queries() {
  Seen seen;
  for (int round = 0; round < 3; ++round) {
    errno = 0;
    network_usage_init();
    if (errno == ENOMEM || errno == EAGAIN) seen.no_memory = true;
    network_usage n;
    memset(&n, 0, sizeof n);
    errno = 0;
    get_network_usage_pid(getpid(), &n, 0);
    if (errno == ENOMEM || errno == EAGAIN) seen.no_memory = true;
    tavo_task_sample r;
    memset(&r, 0, sizeof r);
    r.pid = getpid();
    errno = 0;
    get_network_usage(&r, 1);
    if (errno == ENOMEM || errno == EAGAIN) seen.no_memory = true;
    errno = 0;
    if (tavo_network_totals(getpid(), &n) == -1 && errno == ENOMEM) seen.no_memory = true;
    if (tavo_network_source() == nullptr) exit(kWrongResult);
  }
  seen.exit();
}

void energy_source() {
  Seen seen;
  for (int round = 0; round < 3; ++round) {
    char zones[64];
    errno = 0;
    const char* source = tavo_energy_source(zones, sizeof zones);
    if (source == nullptr || std::memchr(zones, '\0', sizeof zones) == nullptr) _exit(kWrongResult);
    if (errno == ENOMEM) seen.no_memory = true;
  }
  seen.exit();
}

void process_source() {
  Seen seen;
  for (int round = 0; round < 3; ++round) {
    errno = 0;
    const char* source = tavo_process_source();
    if (source == nullptr) _exit(kWrongResult);
    if (std::strcmp(source, "none") == 0) {
      if (errno != ENOMEM) _exit(kWrongErrno);
      seen.no_memory = true;
    }
  }
  seen.exit();
}

struct Scenario {
  const char* name;
  void (*run)();
};

const Scenario kScenarios[] = {
    {"SetsWithNetwork", [] { sample_sets(TAVO_SAMPLE_ALL); }},
    {"SetsWithoutNetwork", [] { sample_sets(TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK); }},
    {"CopiesAndDeltas", copies_and_deltas},
    {"SingleSamples", single_samples},
    {"TrackerQueries", tracker_queries},
    {"EnergySource", energy_source},
    {"ProcessSource", process_source},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class OutOfMemory : public ::testing::TestWithParam<Scenario> {};

TEST_P(OutOfMemory, NoExceptionEscapesAnExportedFunction) {
#ifdef TAVO_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any small "
                  "RLIMIT_AS allows; this test runs in builds without one";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "sample sets need the super-user";
  const Scenario& scenario = GetParam();
  bool ran_out = false;
  for (size_t headroom : {size_t{0}, size_t{16} << 10, size_t{64} << 10, size_t{256} << 10,
                          size_t{1} << 20, size_t{4} << 20, size_t{16} << 20, size_t{64} << 20}) {
    SCOPED_TRACE(std::to_string(headroom >> 10) + " KiB of address space left");
    ChildEnd end = run_in_child([&] {
      limit_address_space(headroom);
      scenario.run();
    });
    ASSERT_TRUE(end.finished) << describe(end);
    const bool returned = WIFEXITED(end.status) &&
                          (WEXITSTATUS(end.status) == 0 || WEXITSTATUS(end.status) == kSawNoMemory);
    EXPECT_TRUE(returned) << describe(end);
    if (returned && WEXITSTATUS(end.status) == kSawNoMemory) ran_out = true;
  }
  // Else the sweep never reached the paths this test is about.
  EXPECT_TRUE(ran_out) << "no headroom was small enough to run out of memory";
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, OutOfMemory, ::testing::ValuesIn(kScenarios),
                         [](const auto& p) { return std::string(p.param.name); });

// A long-running caller that runs out of memory part-way: the pass that
// cannot grow its records fails with ENOMEM and holds none, a copy or a
// difference that cannot grow fails alike, and once memory is back the next
// pass is whole. On both process sources; the population grows between the
// passes so that the record array has to grow under the limit.
constexpr int kStayedWhole = 4;

void out_of_memory_mid_run(const char* no_bpf, size_t headroom) {
  setenv("TAVO_NO_BPF", no_bpf, 1);
  const uint64_t flags = TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK;
  tavo_samples* set = tavo_samples_init(flags);
  tavo_samples* copy = tavo_samples_init(flags);
  if (set == nullptr || copy == nullptr) _exit(kWrongResult);
  const int32_t first = tavo_samples_sample(set);
  if (first <= 0) _exit(kWrongResult);
  const pid_t parent = getpid();
  std::vector<pid_t> kids;
  while (kids.size() < 600) {
    pid_t k = fork();
    if (k < 0) break;
    if (k > 0) kids.push_back(k);
    if (k == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      for (;;) pause();
    }
  }
  // The soft limit alone: without CAP_SYS_RESOURCE a lowered hard limit
  // stays lowered.
  rlimit old;
  getrlimit(RLIMIT_AS, &old);
  rlimit tight_limit = old;
  tight_limit.rlim_cur = address_space_in_use() + headroom;
  if (setrlimit(RLIMIT_AS, &tight_limit) != 0) abort();
  errno = 0;
  const int32_t tight = tavo_samples_sample(set);
  const int tight_errno = errno;
  if (tight != tavo_samples_num_tasks(set)) _exit(kWrongResult);
  if (tight == 0 && tight_errno != ENOMEM && tight_errno != EAGAIN) _exit(kWrongErrno);
  bool ran_out = tight == 0;
  if (tight > 0) {
    errno = 0;
    tavo_samples_copy(copy, set);
    if (errno != 0) {
      if (errno != ENOMEM) _exit(kWrongErrno);
      if (tavo_samples_num_tasks(copy) != 0) _exit(kWrongResult);
      ran_out = true;
    }
  }
  if (setrlimit(RLIMIT_AS, &old) != 0) abort();
  errno = 0;
  const int32_t after = tavo_samples_sample(set);
  size_t listed = 0;  // whole again: every child in it
  for (int32_t i = 0; i < after; ++i)
    listed += std::count(kids.begin(), kids.end(), tavo_samples_get(set, i)->pid) > 0;
  if (listed != kids.size()) _exit(kWrongResult);
  tavo_samples_copy(copy, set);
  if (tavo_samples_num_tasks(copy) != after) _exit(kWrongResult);
  tavo_samples_destroy(copy);
  tavo_samples_destroy(set);
  _exit(ran_out ? kSawNoMemory : kStayedWhole);
}

TEST(OutOfMemoryMidRun, AFailedPassIsReportedAndTheNextIsWhole) {
#ifdef TAVO_TEST_SANITIZER
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any small "
                  "RLIMIT_AS allows; this test runs in builds without one";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "sample sets need the super-user";
  for (const char* no_bpf : {"0", "1"}) {
    bool ran_out = false;
    for (size_t headroom : {size_t{0}, size_t{16} << 10, size_t{64} << 10, size_t{128} << 10}) {
      SCOPED_TRACE(std::string("TAVO_NO_BPF=") + no_bpf + ", " + std::to_string(headroom >> 10) +
                   " KiB of address space left");
      ChildEnd end = run_in_child([&] { out_of_memory_mid_run(no_bpf, headroom); });
      ASSERT_TRUE(end.finished) << describe(end);
      const bool returned = WIFEXITED(end.status) && (WEXITSTATUS(end.status) == kSawNoMemory ||
                                                      WEXITSTATUS(end.status) == kStayedWhole);
      EXPECT_TRUE(returned) << describe(end);
      ran_out = ran_out || (returned && WEXITSTATUS(end.status) == kSawNoMemory);
    }
    EXPECT_TRUE(ran_out) << "no headroom was small enough to fail the grown pass";
  }
}

}  // namespace
