// The diagnostic handler through the public interface: where the library's
// per-process messages go, and that the default stays standard error.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tavosample.h"

namespace {

// A pid that names no process: a child that has been reaped.
int32_t gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return static_cast<int32_t>(child);
}

// Standard error of this process, read back after `body` runs.
template <typename F>
std::string stderr_of(F body) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  body();
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return text;
}

struct collected {
  std::vector<std::string> texts;
  bool nul_terminated = true;
};

void collect(const char* text, size_t length, void* context) {
  auto* c = static_cast<collected*>(context);
  c->texts.emplace_back(text, length);
  c->nul_terminated = c->nul_terminated && text[length] == '\0';
}

void ignore(const char*, size_t, void*) {}

// A handler that samples again from inside the handler must not deadlock.
void sample_again(const char* text, size_t length, void* context) {
  collect(text, length, context);
  auto* c = static_cast<collected*>(context);
  if (c->texts.size() == 1) {
    tavo_task_sample rec;
    (void)tavo_sample_pid(gone_pid(), &rec, 0, TAVO_SAMPLE_NAME);
  }
}

TEST(DiagnosticHandler, TakesMessagesAndRestoresStandardError) {
  const int32_t pid = gone_pid();
  const std::string expected = "proc_pidpath " + std::to_string(pid) + " failed(4294967295)\n";
  tavo_task_sample rec;

  std::string before =
      stderr_of([&] { EXPECT_EQ(tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME), -1); });
  EXPECT_EQ(before, expected);

  collected got;
  tavo_set_diagnostic_handler(collect, &got);
  std::string during =
      stderr_of([&] { EXPECT_EQ(tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME), -1); });
  EXPECT_EQ(during, "");
  ASSERT_EQ(got.texts.size(), 1u);
  EXPECT_EQ(got.texts[0], expected);
  EXPECT_TRUE(got.nul_terminated);

  tavo_set_diagnostic_handler(ignore, nullptr);
  EXPECT_EQ(stderr_of([&] { (void)tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME); }), "");

  tavo_set_diagnostic_handler(nullptr, nullptr);
  EXPECT_EQ(stderr_of([&] { (void)tavo_sample_pid(pid, &rec, 0, TAVO_SAMPLE_NAME); }), expected);
}

TEST(DiagnosticHandler, MayCallTheLibrary) {
  collected got;
  tavo_set_diagnostic_handler(sample_again, &got);
  tavo_task_sample rec;
  EXPECT_EQ(tavo_sample_pid(gone_pid(), &rec, 0, TAVO_SAMPLE_NAME), -1);
  tavo_set_diagnostic_handler(nullptr, nullptr);
  EXPECT_EQ(got.texts.size(), 2u);
}

}  // namespace

namespace {

// A child that has burnt some CPU and exited, left unreaped: a zombie named
// `name`. Its pid, once /proc shows it as one (bounded wait).
// Entries of /proc/<pid>/task: the leader stays listed as a zombie, its
// other threads go as they are released.
int threads_left(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

pid_t make_zombie(const char* name) {
  pid_t z = fork();
  if (z == 0) {
    prctl(PR_SET_NAME, name);
    timespec start;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 60000000L)
        break;
    }
    _exit(0);
  }
  for (int i = 0; i < 10000; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(z));
    FILE* f = std::fopen(path, "r");
    char state = '?';
    if (f != nullptr) {
      (void)!std::fscanf(f, "%*d (%*[^)]) %c", &state);
      std::fclose(f);
    }
    // The whole group ended, not only its leader: a sanitizer's runtime can
    // keep a thread of its own running (and counting) a while after it.
    if (state == 'Z' && threads_left(z) == 1) return z;
    usleep(1000);
  }
  return -1;
}

// Exit codes of a source's child.
enum ZombieEnd {
  kZombieListed = 0,
  kNoZombie,
  kNotListed,
  kWrongRecord,
  kSaidTwice,
  kNoSet,
  kSilentlyLeftOut
};

// What /proc's stat says of a process that identifies it: whether it is a
// kernel thread (summed into pid 0, never listed one by one) and its start
// time, which tells a pid reused since apart. False when it is not there.
bool stat_identity(pid_t pid, bool* kthread, unsigned long long* start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char line[2048];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char* after = std::strrchr(line, ')');
  unsigned long flags = 0;
  if (after == nullptr ||
      std::sscanf(
          after + 1,
          " %*c %*d %*d %*d %*d %*d %lu %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
          &flags, start) != 2)
    return false;
  *kthread = (flags & 0x00200000UL) != 0;  // PF_KTHREAD
  return true;
}

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  closedir(d);
  return pids;
}

// Three passes over a zombie: listed each time, with its final counters
// and its command name; what cannot be read of it (its path) said once, and
// no diagnostic said again in a later pass.
int passes_over_a_zombie(const char* no_bpf) {
  setenv("TAVO_NO_BPF", no_bpf, 1);
  collected got;
  tavo_set_diagnostic_handler(collect, &got);
  const pid_t z = make_zombie("tavo-zombie");
  if (z < 0) return kNoZombie;
  tavo_samples* set = tavo_samples_init(TAVO_SAMPLE_ALL & ~TAVO_SAMPLE_NETWORK);
  if (set == nullptr) return kNoSet;
  uint64_t cpu = 0;
  int code = kZombieListed;
  std::vector<pid_t> missing;  // neither listed nor said, though still there
  for (int pass = 0; pass < 3 && code == kZombieListed; ++pass) {
    struct Seen {
      pid_t pid;
      unsigned long long start;
    };
    std::vector<Seen> before;
    for (pid_t p : proc_pids()) {
      bool kthread = false;
      unsigned long long start = 0;
      if (stat_identity(p, &kthread, &start) && !kthread) before.push_back({p, start});
    }
    const int32_t n = tavo_samples_sample(set);
    for (const Seen& b : before) {
      const pid_t p = b.pid;
      bool listed = false;
      for (int32_t i = 0; i < n && !listed; ++i) listed = tavo_samples_get(set, i)->pid == p;
      const std::string named = " " + std::to_string(p) + " ";
      bool said = false;
      for (const std::string& t : got.texts) said = said || t.find(named) != std::string::npos;
      bool kthread = false;
      unsigned long long start = 0;
      const bool still_there = stat_identity(p, &kthread, &start) && start == b.start;
      if (!listed && !said && still_there) missing.push_back(p);
    }
    const tavo_task_sample* found = nullptr;
    for (int32_t i = 0; i < n; ++i)
      if (tavo_samples_get(set, i)->pid == z) found = tavo_samples_get(set, i);
    if (found == nullptr) {
      code = kNotListed;
      break;
    }
    const uint64_t now = found->power.total_user + found->power.total_system;
    if (std::string(found->name) != "tavo-zombie" || now < 40000000u || (pass > 0 && now != cpu))
      code = kWrongRecord;
    cpu = now;
  }
  const std::string zombie_pid = " " + std::to_string(z) + " ";
  size_t about_zombie = 0;
  for (size_t i = 0; i < got.texts.size(); ++i) {
    about_zombie += got.texts[i].find(zombie_pid) != std::string::npos;
    for (size_t j = 0; j < i; ++j)
      if (got.texts[j] == got.texts[i]) code = code == kZombieListed ? kSaidTwice : code;
  }
  if (code == kZombieListed && about_zombie != 1) code = kSaidTwice;
  if (code == kZombieListed && !missing.empty()) {
    code = kSilentlyLeftOut;
    for (pid_t p : missing) std::fprintf(stderr, "left out silently: %d\n", static_cast<int>(p));
  }
  if (code != kZombieListed)
    for (const std::string& t : got.texts) std::fprintf(stderr, "said: %s", t.c_str());
  tavo_samples_destroy(set);
  kill(z, SIGKILL);
  waitpid(z, nullptr, 0);
  return code;
}

// Every process that exists before a pass and after it is listed, or said
// why not: zombies and processes the BPF iterator does not show among them.
TEST(Zombies, AreListedWithTheirFinalCountersAndNameAndSaidOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "sample sets need the super-user";
  for (const char* no_bpf : {"0", "1"}) {
    SCOPED_TRACE(std::string("TAVO_NO_BPF=") + no_bpf);
    pid_t child = fork();
    if (child == 0) _exit(passes_over_a_zombie(no_bpf));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kZombieListed);
  }
}

}  // namespace
