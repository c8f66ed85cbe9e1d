// What every process source promises (process_source.h), checked of each one
// alike: the scripted fake, /proc (alone and with its energy shares), the BPF
// task iterator where it loads, and each of them under a FaultInjectingSource
// with no fault armed. A new source joins with one Subject and one row of
// kSubjects (src/host/README.md says how).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/bpf/bpf_policy.h"
#include "host/linux/energy/energy_source.h"
#include "host/linux/energy/machine_energy.h"
#include "host/linux/proc_parse.h"
#include "host/linux/process/proc_source.h"
#include "host/testing/fake_process_source.h"
#include "host/testing/source_fault_injection.h"
#include "support/child_process.h"
#if TAVO_HAVE_BPF
#include "host/linux/process/bpf_task_source.h"
#endif

namespace tavo::host {
namespace {

namespace fs = std::filesystem;
using linux_backend::StatFields;

constexpr uint32_t kGroups = kGroupTimes | kGroupIo | kGroupSwitches | kGroupName;

// One source under test and the processes it is shown: the fake's are
// scripted, the kernel's are children of this test.
class Subject {
 public:
  virtual ~Subject() = default;
  virtual ProcessSource& source() = 0;
  // This test's own process, as the source names it by pid.
  virtual int32_t self() = 0;
  // A new process, quiet until burned.
  virtual int32_t start() = 0;
  // Makes it use CPU time and sleep a few times; returns once it has.
  virtual void burn(int32_t pid) = 0;
  // Ends it; returns once it is a zombie, which it stays until reaped.
  virtual void end(int32_t pid) = 0;
  virtual void reap(int32_t pid) = 0;
  // A new process on the reaped `pid`; -1 (with a reason) where that cannot
  // be placed.
  virtual int32_t start_on(int32_t pid, std::string* why) = 0;
  // A thread of self() that leads no process.
  virtual int32_t thread() = 0;
  // What executable_path and command_name give of a started process.
  virtual std::string path() = 0;
  virtual std::string command() = 0;
  // A kernel thread's pid, never listed; -1 where the source has none.
  virtual int32_t kernel_thread() = 0;
  // The pids that were processes both before and after `listing` was made,
  // which it must hold; kernel threads aside.
  virtual std::set<int32_t> present(const std::function<void()>& listing) = 0;
};

// --- the fake ---------------------------------------------------------------------

class FakeSubject : public Subject {
 public:
  FakeSubject() {
    self_ = fake_.start("/opt/tavo/conformance");
    fake_.kernel().user_ns = 7'000'000;
    fake_.kernel().system_ns = 9'000'000;
    thread_ = fake_.add_thread(self_);
  }
  ProcessSource& source() override { return fake_; }
  int32_t self() override { return self_; }
  int32_t start() override { return fake_.start(kPath); }
  void burn(int32_t pid) override {
    ProcessCounters* c = fake_.counters(pid);
    c->user_ns += 20'000'000;
    c->system_ns += 10'000'000;
    c->voluntary_switches += 5;
  }
  void end(int32_t pid) override { fake_.exit(pid); }
  void reap(int32_t pid) override { fake_.reap(pid); }
  int32_t start_on(int32_t pid, std::string*) override { return fake_.start_on(pid, kPath); }
  int32_t thread() override { return thread_; }
  std::string path() override { return kPath; }
  std::string command() override { return "worker"; }
  int32_t kernel_thread() override { return -1; }
  std::set<int32_t> present(const std::function<void()>& listing) override {
    ProcessListing l;
    fake_.list(0, false, &l);
    listing();
    std::set<int32_t> pids;
    for (const ProcessInstance& i : l.instances) pids.insert(i.pid);
    return pids;
  }

 private:
  static constexpr const char* kPath = "/opt/tavo/worker";
  fake::FakeProcessSource fake_;
  int32_t self_ = 0;
  int32_t thread_ = 0;
};

// --- the kernel's -----------------------------------------------------------------

std::string read_text(const std::string& path) {
  std::string text;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

bool stat_of(int32_t pid, StatFields* st) {
  return linux_backend::parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"), st);
}

// Kernel threads carry PF_KTHREAD in their stat flags.
bool is_kernel_thread(int32_t pid) {
  StatFields st;
  return stat_of(pid, &st) && (st.flags & 0x00200000u) != 0;
}

// Every process of /proc, with its start time: a pid ended and given again
// between two looks (tests beside this one place processes on chosen pids)
// is not the same process.
std::map<int32_t, uint64_t> proc_processes() {
  std::map<int32_t, uint64_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int32_t pid = std::atoi(name.c_str());
    StatFields st;
    if (!is_kernel_thread(pid) && stat_of(pid, &st)) pids[pid] = st.starttime;
  }
  return pids;
}

// Children forked from this test: each waits on a pipe, burns on a byte and
// answers with one, and ends on its end of file or a kill.
class KernelSubject : public Subject {
 public:
  // Sources over the real /proc; `source` is built once the subject is.
  explicit KernelSubject(std::function<ProcessSource*(KernelSubject&)> make) {
    thread_ = std::thread([this] {
      tid_ = static_cast<int32_t>(syscall(SYS_gettid));
      while (!stop_) usleep(1000);
    });
    while (tid_ == 0) usleep(100);
    source_ = make(*this);
  }
  ~KernelSubject() override {
    for (auto& [pid, c] : children_) {
      ::close(c.to);
      ::close(c.from);
      kill(pid, SIGKILL);
      if (!c.reaped) waitpid(pid, nullptr, 0);
    }
    stop_ = true;
    thread_.join();
  }
  void own(std::unique_ptr<ProcessSource> s) { owned_.push_back(std::move(s)); }

  ProcessSource& source() override { return *source_; }
  int32_t self() override { return getpid(); }
  int32_t start() override {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char c;
      while (::read(to[0], &c, 1) == 1) {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        tavo::testing::burn_cpu_ns(t.tv_sec * 1'000'000'000LL + t.tv_nsec + 30'000'000);
        for (int i = 0; i < 5; ++i) usleep(1000);
        (void)!::write(from[1], "k", 1);
      }
      _exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    children_[pid] = Child{to[1], from[0], false};
    return pid;
  }
  void burn(int32_t pid) override {
    Child& c = children_.at(pid);
    char k;
    if (::write(c.to, "b", 1) != 1 || ::read(c.from, &k, 1) != 1) ADD_FAILURE() << "no burn";
  }
  void end(int32_t pid) override {
    kill(pid, SIGKILL);
    EXPECT_TRUE(tavo::testing::wait_until([&] {
      StatFields st;
      return stat_of(pid, &st) && st.state == 'Z';
    }));
  }
  void reap(int32_t pid) override {
    waitpid(pid, nullptr, 0);
    children_.at(pid).reaped = true;
  }
  int32_t start_on(int32_t pid, std::string* why) override {
    if (!tavo::testing::is_root()) {
      *why = "placing a pid needs CAP_SYS_ADMIN";
      return -1;
    }
    const pid_t r = tavo::testing::fork_at(pid);
    if (r == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      tavo::testing::sleep_forever();
    }
    if (r < 0) {
      *why = std::string("clone3: ") + std::strerror(errno);
      return -1;
    }
    children_[static_cast<int32_t>(r)] = Child{-1, -1, false};
    return static_cast<int32_t>(r);
  }
  int32_t thread() override { return tid_; }
  std::string path() override { return fs::read_symlink("/proc/self/exe").string(); }
  std::string command() override {
    std::string comm = read_text("/proc/self/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }
  int32_t kernel_thread() override { return 2; }  // kthreadd
  std::set<int32_t> present(const std::function<void()>& listing) override {
    const std::map<int32_t, uint64_t> before = proc_processes();
    listing();
    const std::map<int32_t, uint64_t> after = proc_processes();
    std::set<int32_t> both;
    for (const auto& [pid, start] : before) {
      auto it = after.find(pid);
      if (it != after.end() && it->second == start) both.insert(pid);
    }
    return both;
  }

 private:
  struct Child {
    int to, from;
    bool reaped;
  };
  std::map<int32_t, Child> children_;
  std::vector<std::unique_ptr<ProcessSource>> owned_;
  ProcessSource* source_ = nullptr;
  std::thread thread_;
  std::atomic<int32_t> tid_{0};
  std::atomic<bool> stop_{false};
};

// --- each under the fault-injecting wrapper, with no fault ------------------------

class WrappedSubject : public Subject {
 public:
  explicit WrappedSubject(std::unique_ptr<Subject> inner)
      : inner_(std::move(inner)), faults_(&inner_->source()) {}
  ProcessSource& source() override { return faults_; }
  int32_t self() override { return inner_->self(); }
  int32_t start() override { return inner_->start(); }
  void burn(int32_t pid) override { inner_->burn(pid); }
  void end(int32_t pid) override { inner_->end(pid); }
  void reap(int32_t pid) override { inner_->reap(pid); }
  int32_t start_on(int32_t pid, std::string* why) override { return inner_->start_on(pid, why); }
  int32_t thread() override { return inner_->thread(); }
  std::string path() override { return inner_->path(); }
  std::string command() override { return inner_->command(); }
  int32_t kernel_thread() override { return inner_->kernel_thread(); }
  std::set<int32_t> present(const std::function<void()>& listing) override {
    return inner_->present(listing);
  }

 private:
  std::unique_ptr<Subject> inner_;
  FaultInjectingSource faults_;
};

// --- the sources ------------------------------------------------------------------

struct SubjectRow {
  const char* name;
  // Null, with *why, where the source cannot be had here.
  std::unique_ptr<Subject> (*make)(std::string* why);
};

std::unique_ptr<Subject> make_fake(std::string*) { return std::make_unique<FakeSubject>(); }

std::unique_ptr<Subject> make_proc(std::string*) {
  return std::make_unique<KernelSubject>([](KernelSubject& k) {
    auto proc = std::make_unique<linux_backend::LinuxProcSource>("/proc");
    ProcessSource* s = proc.get();
    k.own(std::move(proc));
    return s;
  });
}

std::unique_ptr<Subject> make_proc_energy(std::string*) {
  return std::make_unique<KernelSubject>([](KernelSubject& k) {
    auto proc = std::make_unique<linux_backend::LinuxProcSource>("/proc");
    auto energy = std::make_unique<linux_backend::EnergySource>(
        proc.get(), linux_backend::machine_energy_from_environment("/proc"));
    ProcessSource* s = energy.get();
    k.own(std::move(proc));
    k.own(std::move(energy));
    return s;
  });
}

std::unique_ptr<Subject> make_bpf(std::string* why) {
#if TAVO_HAVE_BPF
  unsetenv("TAVO_NO_BPF");
  if (!linux_backend::bpf_allowed()) {
    *why = "the caller may not load BPF programs";
    return nullptr;
  }
  const char* why_not = "";
  auto bpf = linux_backend::BpfTaskSource::open(&why_not);
  if (!bpf) {
    *why = std::string("the BPF task iterator is not available: ") + why_not;
    return nullptr;
  }
  return std::make_unique<KernelSubject>([&bpf](KernelSubject& k) {
    ProcessSource* s = bpf.get();
    k.own(std::move(bpf));
    return s;
  });
#else
  *why = "built without BPF";
  return nullptr;
#endif
}

template <std::unique_ptr<Subject> (*Make)(std::string*)>
std::unique_ptr<Subject> wrapped(std::string* why) {
  auto inner = Make(why);
  return inner ? std::make_unique<WrappedSubject>(std::move(inner)) : nullptr;
}

const SubjectRow kSubjects[] = {
    {"Fake", make_fake},
    {"Proc", make_proc},
    {"ProcWithEnergy", make_proc_energy},
    {"Bpf", make_bpf},
    {"FakeUnderFaultInjection", wrapped<make_fake>},
    {"ProcUnderFaultInjection", wrapped<make_proc>},
    {"ProcWithEnergyUnderFaultInjection", wrapped<make_proc_energy>},
    {"BpfUnderFaultInjection", wrapped<make_bpf>},
};

class SourceContract : public ::testing::TestWithParam<SubjectRow> {
 protected:
  void SetUp() override {
    std::string why;
    subject_ = GetParam().make(&why);
    if (!subject_) GTEST_SKIP() << why;
  }
  Subject& subject() { return *subject_; }
  ProcessSource& source() { return subject_->source(); }

  // The instance and counters a single read gives, failing the test when it fails.
  ProcessCounters read_ok(int32_t pid, ProcessInstance* id = nullptr, uint32_t groups = kGroups) {
    ProcessInstance found;
    ProcessCounters c;
    EXPECT_EQ(source().read(pid, nullptr, groups, &found, &c), kSuccess) << "pid " << pid;
    if (id != nullptr) *id = found;
    return c;
  }
  // Where `pid` is in `l`, or -1.
  static long index_of(const ProcessListing& l, int32_t pid) {
    for (size_t i = 0; i < l.instances.size(); ++i)
      if (l.instances[i].pid == pid) return static_cast<long>(i);
    return -1;
  }

 private:
  std::unique_ptr<Subject> subject_;
};

TEST_P(SourceContract, AListingIsInPidOrderAndHoldsEveryProcess) {
  const int32_t child = subject().start();
  ProcessListing l;
  kern_return_t kr = kIoError;
  const std::set<int32_t> present =
      subject().present([&] { kr = source().list(kGroups, /*with_kernel=*/true, &l); });
  ASSERT_EQ(kr, kSuccess);
  ASSERT_EQ(l.counters.size(), l.instances.size());
  ASSERT_EQ(l.results.size(), l.instances.size());
  for (size_t i = 0; i < l.instances.size(); ++i) {
    EXPECT_GT(l.instances[i].pid, 0);
    if (i > 0) {
      EXPECT_LT(l.instances[i - 1].pid, l.instances[i].pid) << "at " << i;
    }
  }
  std::set<int32_t> listed;
  for (const ProcessInstance& i : l.instances) listed.insert(i.pid);
  for (int32_t pid : present) EXPECT_EQ(listed.count(pid), 1u) << "pid " << pid << " left out";
  ASSERT_GE(index_of(l, child), 0);
  ASSERT_GE(index_of(l, subject().self()), 0);
  if (subject().kernel_thread() > 0) {
    EXPECT_LT(index_of(l, subject().kernel_thread()), 0);
  }
  EXPECT_LT(index_of(l, subject().thread()), 0) << "a thread is no process";
  EXPECT_EQ(l.kernel_result, kSuccess);

  // The listing's instance of the child is the one a read finds.
  const auto at = static_cast<size_t>(index_of(l, child));
  EXPECT_EQ(l.results[at], kSuccess);
  ProcessInstance read_id;
  read_ok(child, &read_id);
  EXPECT_TRUE(same_process(l.instances[at], read_id));
}

TEST_P(SourceContract, CountersGrowAndTheStartStays) {
  const int32_t child = subject().start();
  ProcessInstance before_id, after_id;
  const ProcessCounters before = read_ok(child, &before_id);
  ProcessListing l;
  ASSERT_EQ(source().list(kGroups, false, &l), kSuccess);
  const long listed_before = index_of(l, child);
  ASSERT_GE(listed_before, 0);
  const ProcessCounters in_listing = l.counters[static_cast<size_t>(listed_before)];

  subject().burn(child);
  const ProcessCounters after = read_ok(child, &after_id);
  EXPECT_EQ(before_id, after_id);
  EXPECT_GT(after.user_ns + after.system_ns, before.user_ns + before.system_ns);
  EXPECT_GT(after.voluntary_switches, before.voluntary_switches);
  EXPECT_EQ(after.start_ns, before.start_ns);
  EXPECT_GT(before.start_ns, 0u);
  EXPECT_LE(after.start_ns, source().clock_ns());

  ASSERT_EQ(source().list(kGroups, false, &l), kSuccess);
  const long listed_after = index_of(l, child);
  ASSERT_GE(listed_after, 0);
  const ProcessCounters& grown = l.counters[static_cast<size_t>(listed_after)];
  EXPECT_GT(grown.user_ns + grown.system_ns, in_listing.user_ns + in_listing.system_ns);
  EXPECT_EQ(grown.start_ns, in_listing.start_ns);
}

TEST_P(SourceContract, AnEndedProcessIsAZombieUntilReaped) {
  const int32_t child = subject().start();
  subject().burn(child);
  ProcessInstance live;
  const ProcessCounters last = read_ok(child, &live);
  subject().end(child);

  // A zombie: read and listed with its final counters, no path, its command.
  ProcessInstance zombie;
  const ProcessCounters final_counters = read_ok(child, &zombie);
  EXPECT_EQ(zombie, live);
  EXPECT_GE(final_counters.user_ns + final_counters.system_ns, last.user_ns + last.system_ns);
  char buf[4096];
  EXPECT_LE(source().executable_path(zombie, buf, sizeof buf), 0);
  const int n = source().command_name(zombie, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), subject().command());
  ProcessListing l;
  ASSERT_EQ(source().list(kGroups, false, &l), kSuccess);
  ASSERT_GE(index_of(l, child), 0);
  EXPECT_EQ(l.results[static_cast<size_t>(index_of(l, child))], kSuccess);

  subject().reap(child);
  ProcessInstance found;
  ProcessCounters c;
  EXPECT_EQ(source().read(child, nullptr, kGroups, &found, &c), kGone);
  EXPECT_EQ(source().read(child, &live, kGroups, &found, &c), kGone);
  ASSERT_EQ(source().list(kGroups, false, &l), kSuccess);
  EXPECT_LT(index_of(l, child), 0);
}

TEST_P(SourceContract, AReusedPidIsAnotherInstance) {
  const int32_t child = subject().start();
  ProcessInstance old_id;
  read_ok(child, &old_id);
  subject().end(child);
  subject().reap(child);
  std::string why;
  const int32_t next = subject().start_on(child, &why);
  if (next < 0) GTEST_SKIP() << why;
  ASSERT_EQ(next, child);

  ProcessInstance found, new_id;
  ProcessCounters c;
  EXPECT_EQ(source().read(child, &old_id, kGroups, &found, &c), kGone) << "only the old will do";
  read_ok(child, &new_id);
  EXPECT_FALSE(same_process(old_id, new_id));
  EXPECT_EQ(source().read(child, &new_id, kGroups, &found, &c), kSuccess);
  ProcessListing l;
  ASSERT_EQ(source().list(kGroups, false, &l), kSuccess);
  ASSERT_GE(index_of(l, child), 0);
  EXPECT_TRUE(same_process(l.instances[static_cast<size_t>(index_of(l, child))], new_id));
}

TEST_P(SourceContract, KernelTotalsSumTheKernelThreads) {
  ProcessCounters totals;
  ASSERT_EQ(source().kernel_totals(kGroupTimes | kGroupSwitches, &totals), kSuccess);
  EXPECT_EQ(totals.start_ns, 0u);
  EXPECT_GT(totals.user_ns + totals.system_ns, 0u);
  ProcessListing l;
  ASSERT_EQ(source().list(kGroupTimes | kGroupSwitches, /*with_kernel=*/true, &l), kSuccess);
  ASSERT_EQ(l.kernel_result, kSuccess);
  EXPECT_GT(l.kernel.user_ns + l.kernel.system_ns, 0u);
  const int32_t kthread = subject().kernel_thread();
  if (kthread > 0) {
    // Read alone it is found, and it is within the sums, but it has no path.
    ProcessInstance id;
    const ProcessCounters alone = read_ok(kthread, &id, kGroupTimes | kGroupName);
    EXPECT_GE(l.kernel.user_ns + l.kernel.system_ns, alone.user_ns + alone.system_ns);
    char buf[4096];
    EXPECT_LE(source().executable_path(id, buf, sizeof buf), 0);
  }
}

// A path, or where the source names only files (the BPF task iterator), the
// file's name; the command name as the kernel keeps it.
TEST_P(SourceContract, NamesFitTheirBufferOrFail) {
  const int32_t child = subject().start();
  ProcessInstance id;
  read_ok(child, &id);
  const std::string path = subject().path();
  struct Name {
    const char* what;
    int (ProcessSource::*get)(const ProcessInstance&, char*, uint32_t);
    std::vector<std::string> allowed;
  };
  const Name names[] = {
      {"executable_path",
       &ProcessSource::executable_path,
       {path, fs::path(path).filename().string()}},
      {"command_name", &ProcessSource::command_name, {subject().command()}},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.what);
    char whole[4096];
    const int len = (source().*n.get)(id, whole, sizeof whole);
    ASSERT_GT(len, 0);
    const std::string got(whole, static_cast<size_t>(len));
    EXPECT_NE(std::find(n.allowed.begin(), n.allowed.end(), got), n.allowed.end()) << got;
    EXPECT_EQ(std::strlen(whole), got.size()) << "NUL-terminated";
    const auto size = static_cast<uint32_t>(len);
    struct Size {
      uint32_t size;
      bool fits;
    };
    for (const Size s : {Size{size + 1, true}, Size{size, false}, Size{1, false}}) {
      SCOPED_TRACE("a buffer of " + std::to_string(s.size));
      std::vector<char> buf(s.size + 8, '#');
      const int answer = (source().*n.get)(id, buf.data(), s.size);
      if (s.fits) {
        ASSERT_EQ(answer, len);
        EXPECT_EQ(std::string(buf.data()), got);
      } else {
        EXPECT_LE(answer, 0);
      }
      EXPECT_EQ(std::string(buf.data() + s.size, 8), "########") << "nothing past the buffer";
    }
  }
}

TEST_P(SourceContract, TheClockNeverGoesBack) {
  uint64_t last = source().clock_ns();
  EXPECT_GT(last, 0u);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = source().clock_ns();
    ASSERT_GE(now, last);
    last = now;
  }
  const ProcessCounters self = read_ok(subject().self());
  EXPECT_GT(self.start_ns, 0u);
  EXPECT_LE(self.start_ns, source().clock_ns());
  const int32_t child = subject().start();
  EXPECT_GE(read_ok(child).start_ns, self.start_ns) << "started after this test";
}

TEST_P(SourceContract, WhatIsNoProcessIsNotRead) {
  ProcessInstance self;
  read_ok(subject().self(), &self);
  const int32_t child = subject().start();
  subject().end(child);
  subject().reap(child);
  ProcessInstance other_start = self;
  other_start.start_ticks += 1;
  ProcessInstance other_inode = self;
  other_inode.inode = self.inode + 1;
  struct Case {
    const char* what;
    int32_t pid;
    const ProcessInstance* expect;
    kern_return_t result;
  };
  const Case cases[] = {
      {"pid 0", 0, nullptr, kInvalidArgument},
      {"a negative pid", -5, nullptr, kInvalidArgument},
      {"a thread that leads no process", subject().thread(), nullptr, kGone},
      {"a reaped process", child, nullptr, kGone},
      {"no such pid", 0x3fffff + 7, nullptr, kGone},
      {"another start time on the pid", self.pid, &other_start, kGone},
      {"the instance expected", self.pid, &self, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessInstance found;
    ProcessCounters counters;
    EXPECT_EQ(source().read(c.pid, c.expect, kGroups, &found, &counters), c.result);
  }
  if (self.inode != 0) {
    ProcessInstance found;
    ProcessCounters counters;
    EXPECT_EQ(source().read(self.pid, &other_inode, kGroups, &found, &counters), kGone)
        << "another inode on the pid";
  }
}

INSTANTIATE_TEST_SUITE_P(EverySource, SourceContract, ::testing::ValuesIn(kSubjects),
                         [](const ::testing::TestParamInfo<SubjectRow>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace tavo::host
