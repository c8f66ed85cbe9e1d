// Executable names as a pass and a single sample give them, in the cases that
// hid a process or kept a stale name: a path longer than the kernel will
// print, an exec between two byte-identical binaries with address
// randomisation off, and a running binary renamed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "host/call_scope.h"
#include "host/linux/linux_host.h"
#include "support/child_process.h"
#include "tavosample.h"

namespace tavo::host::linux_backend {
namespace {

using tavo::testing::Child;

// Every listed pid with its path, or "" where the pass could not give one.
std::map<int32_t, std::string> pass_names(LinuxHost& h) {
  CallScope scope(h, TAVO_SAMPLE_NAME | TAVO_SAMPLE_CPU);
  std::map<int32_t, std::string> out;
  port_t* tasks = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(h.processor_set_tasks(LinuxHost::kProcessorSetPriv, &tasks, &n), kSuccess);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t pid = -1;
    if (h.pid_for_task(tasks[i], &pid) == kSuccess && pid != 0) {
      char buf[4096];
      int len = h.proc_pidpath(pid, buf, sizeof buf);
      out[pid] = len > 0 ? std::string(buf, len) : std::string();
    }
    h.port_deallocate(tasks[i]);
  }
  h.vm_deallocate(tasks, n * sizeof(port_t));
  return out;
}

std::string single_name(LinuxHost& h, pid_t pid) {
  CallScope scope(h, TAVO_SAMPLE_NAME);
  char buf[4096];
  int len = h.proc_pidpath(pid, buf, sizeof buf);
  return len > 0 ? std::string(buf, len) : std::string();
}

// Copies `from` to `name` inside the directory `dir_fd`, executable.
bool copy_into(const char* from, int dir_fd, const char* name) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) > 0;) ok = write(out, buf, n) == n;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// A directory chain whose full path is longer than PATH_MAX, made and removed
// through directory descriptors, since no path call can reach its bottom.
class DeepDirectory {
 public:
  static constexpr int kLevels = 24;  // 24 × 201 bytes: past 4,095
  DeepDirectory() {
    char tmpl[] = "/var/tmp/tavo_deep_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    top_ = tmpl;
    fds_.push_back(open(tmpl, O_DIRECTORY | O_CLOEXEC));
    const std::string part(200, 'd');
    for (int i = 0; i < kLevels && fds_.back() >= 0; ++i) {
      if (mkdirat(fds_.back(), part.c_str(), 0755) != 0) break;
      fds_.push_back(openat(fds_.back(), part.c_str(), O_DIRECTORY | O_CLOEXEC));
    }
  }
  ~DeepDirectory() {
    const std::string part(200, 'd');
    for (const std::string& f : files_) unlinkat(bottom(), f.c_str(), 0);
    for (size_t i = fds_.size(); i-- > 1;) {
      close(fds_[i]);
      unlinkat(fds_[i - 1], part.c_str(), AT_REMOVEDIR);
    }
    if (!fds_.empty()) close(fds_[0]);
    if (!top_.empty()) rmdir(top_.c_str());
  }
  bool ready() const { return fds_.size() == kLevels + 1 && fds_.back() >= 0; }
  int bottom() const { return fds_.back(); }
  bool add_copy(const char* from, const char* name) {
    files_.push_back(name);
    return copy_into(from, bottom(), name);
  }

 private:
  std::string top_;
  std::vector<int> fds_;
  std::vector<std::string> files_;
};

TEST(LinuxNames, ProcessRunFromAPathTooLongToPrintIsListedByItsFileName) {
  DeepDirectory deep;
  ASSERT_TRUE(deep.ready());
  ASSERT_TRUE(deep.add_copy("/bin/sleep", "tavo_deep_sleeper"));
  const int dir = deep.bottom();
  Child child([dir](Child&) {
    const char* argv[] = {"tavo_deep_sleeper", "300", nullptr};
    syscall(SYS_execveat, dir, "tavo_deep_sleeper", argv, environ, 0);
    _exit(127);
  });
  // Wait until the exec is done: the link is then too long to read.
  std::string link;
  for (int i = 0; i < 5000; ++i) {
    char buf[64];
    const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
    if (readlink(exe.c_str(), buf, sizeof buf) < 0 && errno == ENAMETOOLONG) {
      link = "too long";
      break;
    }
    usleep(1000);
  }
  ASSERT_EQ(link, "too long");

  LinuxHost h;
  for (int pass = 0; pass < 2; ++pass) {
    auto names = pass_names(h);
    ASSERT_TRUE(names.count(child.pid())) << "pass " << pass;
    EXPECT_EQ(names[child.pid()], "tavo_deep_sleeper") << "pass " << pass;
  }
  EXPECT_EQ(single_name(h, child.pid()), "tavo_deep_sleeper");
}

// Two copies of one binary, run with address randomisation off, the same
// arguments and environment and paths of one length, look the same in every
// address and in their 15-byte command name.
TEST(LinuxNames, ExecBetweenIdenticalBinariesShowsTheNewOne) {
  char tmpl[] = "/var/tmp/tavo_same_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int dir_fd = open(tmpl, O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ASSERT_TRUE(copy_into("/bin/dash", dir_fd, "tavo_same_binary_1"));
  ASSERT_TRUE(copy_into("/bin/dash", dir_fd, "tavo_same_binary_2"));
  const std::string first = dir + "/tavo_same_binary_1";
  const std::string second = dir + "/tavo_same_binary_2";

  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  Child child([&](Child&) {
    dup2(go[0], 0);
    personality(ADDR_NO_RANDOMIZE);
    // Each waits for a line, then the first becomes the second.
    const std::string script = "SCRIPT=read x; exec " + second + " -c \"eval \\\"\\$SCRIPT\\\"\"";
    // The shell adds PWD on exec: have it from the start.
    const char* env[] = {script.c_str(), "PWD=/", nullptr};
    if (chdir("/") != 0) _exit(126);
    execle(first.c_str(), first.c_str(), "-c", "eval \"$SCRIPT\"", static_cast<char*>(nullptr),
           env);
    _exit(127);
  });
  close(go[0]);
  ASSERT_TRUE(
      tavo::testing::wait_until([&] { return tavo::testing::asleep_in(child.pid(), first); }));

  LinuxHost h;
  EXPECT_EQ(pass_names(h)[child.pid()], first);
  EXPECT_EQ(pass_names(h)[child.pid()], first);  // kept from the last pass now
  ASSERT_EQ(write(go[1], "\n", 1), 1);
  ASSERT_TRUE(
      tavo::testing::wait_until([&] { return tavo::testing::asleep_in(child.pid(), second); }));
  EXPECT_EQ(pass_names(h)[child.pid()], second);
  EXPECT_EQ(single_name(h, child.pid()), second);

  close(go[1]);
  unlinkat(dir_fd, "tavo_same_binary_1", 0);
  unlinkat(dir_fd, "tavo_same_binary_2", 0);
  close(dir_fd);
  rmdir(tmpl);
}

TEST(LinuxNames, RenamedRunningBinaryShowsItsNewNameWithinAFewPasses) {
  char tmpl[] = "/var/tmp/tavo_rename_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int dir_fd = open(tmpl, O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  ASSERT_TRUE(copy_into("/bin/sleep", dir_fd, "tavo_before"));
  const std::string before = dir + "/tavo_before";
  const std::string after = dir + "/tavo_after";
  Child child([&](Child&) {
    execl(before.c_str(), before.c_str(), "300", static_cast<char*>(nullptr));
    _exit(127);
  });
  ASSERT_TRUE(
      tavo::testing::wait_until([&] { return tavo::testing::asleep_in(child.pid(), before); }));

  LinuxHost h;
  EXPECT_EQ(pass_names(h)[child.pid()], before);
  ASSERT_EQ(renameat(dir_fd, "tavo_before", dir_fd, "tavo_after"), 0);
  // A kept name is checked again at least every 32 uses.
  int passes = 0;
  std::string name;
  while (passes < 40 && name != after) {
    name = pass_names(h)[child.pid()];
    ++passes;
  }
  EXPECT_EQ(name, after);
  EXPECT_LE(passes, 33);

  unlinkat(dir_fd, "tavo_after", 0);
  close(dir_fd);
  rmdir(tmpl);
}

}  // namespace
}  // namespace tavo::host::linux_backend
