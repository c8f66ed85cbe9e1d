// tavostat: the built tool on the real kernel.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli/columns.h"
#include "cli/fit_text.h"
#include "support/child_process.h"
#include "support/fd_counts.h"
#include "support/report_readers.h"
#include "support/loopback_tcp.h"
#include "support/loopback_udp.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

using namespace std::string_literals;
using testing::Json;
using testing::parse_csv_record;
using testing::parse_json;
using testing::split_lines;
using testing::terminal_safe;
using testing::valid_utf8;

// ---------------------------------------------------------------------------
// The built tool on the real kernel.

const std::string kTool = std::string(TAVO_TEST_BINARY_DIR) + "/cli/tavostat";
constexpr uid_t kNobody = 65534;

struct RunResult {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  bool exec_denied = false;
};

bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How to start the tool.
struct ToolSpawn {
  std::vector<std::string> args;
  std::optional<uid_t> uid;           // drop to this user first (needs root)
  int pty_columns = 0;                // stdout on a pseudo-terminal this wide (0: a pipe)
  bool reader_gone = false;           // stdout is a pipe whose reader has closed
  std::optional<rlim_t> nofile_soft;  // soft descriptor limit to start with
  std::optional<int> cpu;             // pinned to this CPU
  int nice = 0;
};

// The built tool as a child: output read as it comes, bounded waits only.
class ToolProcess {
 public:
  explicit ToolProcess(const ToolSpawn& launch) {
    int out[2] = {-1, -1}, err[2], fail[2];
    if (launch.pty_columns > 0) {
      winsize ws{};
      ws.ws_row = 40;
      ws.ws_col = static_cast<unsigned short>(launch.pty_columns);
      EXPECT_EQ(openpty(&out[0], &out[1], nullptr, nullptr, &ws), 0);
      fcntl(out[0], F_SETFD, FD_CLOEXEC);
      fcntl(out[1], F_SETFD, FD_CLOEXEC);
    } else {
      EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    }
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fail, O_CLOEXEC), 0);
    if (launch.reader_gone) {
      close(out[0]);
      out[0] = -1;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (launch.pty_columns > 0) {
        setsid();
        ioctl(out[1], TIOCSCTTY, 0);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (launch.nofile_soft) {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = *launch.nofile_soft;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(125);
      }
      if (launch.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*launch.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(125);
      }
      if (launch.nice != 0 && setpriority(PRIO_PROCESS, 0, launch.nice) != 0) _exit(125);
      if (launch.uid && !become(*launch.uid)) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kTool.c_str()));
      for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(kTool.c_str(), argv.data());
      int e = errno;
      (void)!write(fail[1], &e, sizeof e);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    close(fail[1]);
    out_ = out[0];
    err_ = err[0];
    fail_ = fail[0];
  }
  ~ToolProcess() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_, fail_}) {
      if (fd >= 0) close(fd);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return r_.out; }
  const std::string& err() const { return r_.err; }

  // Reads until `done(out)` holds, both streams end or `timeout_ms` passes;
  // the result of `done`.
  template <typename F>
  bool read_until(F done, int timeout_ms = 60000) {
    int64_t start = now_ms();
    while (!done(r_.out)) {
      if (out_ < 0 && err_ < 0) return false;
      if (now_ms() - start > timeout_ms) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(fds, 2, 50);
      char buf[4096];
      for (int k = 0; k < 2; ++k) {
        int& fd = k == 0 ? out_ : err_;
        if (fd < 0 || fds[k].revents == 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
          (k == 0 ? r_.out : r_.err).append(buf, static_cast<size_t>(n));
        } else {
          close(fd);  // end of file, or EIO once the pty's other side has gone
          fd = -1;
        }
      }
    }
    return true;
  }

  // Reads to the end and reaps; kills the tool after `timeout_ms`.
  RunResult finish(int timeout_ms = 60000) {
    if (!read_until([](const std::string&) { return false; }, timeout_ms) &&
        (out_ >= 0 || err_ >= 0)) {
      kill(pid_, SIGKILL);
      ADD_FAILURE() << "tavostat did not end within " << timeout_ms << " ms";
    }
    waitpid(pid_, &r_.status, 0);
    reaped_ = true;
    int e = 0;
    if (read(fail_, &e, sizeof e) == static_cast<ssize_t>(sizeof e) && e == EACCES)
      r_.exec_denied = true;
    return r_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1, fail_ = -1;
  bool reaped_ = false;
  RunResult r_;
};

struct RunRequest {
  std::vector<std::string> args;
  std::optional<uid_t> uid;
  int signal = 0;                 // sent once...
  size_t signal_after_bytes = 0;  // ...when this much output has come (0: after a delay)
  int signal_after_ms = 0;
  int timeout_ms = 60000;
};

RunResult run_tool(const RunRequest& req) {
  ToolSpawn launch;
  launch.args = req.args;
  launch.uid = req.uid;
  ToolProcess tool(launch);
  if (req.signal != 0) {
    if (req.signal_after_bytes > 0) {
      tool.read_until([&](const std::string& out) { return out.size() >= req.signal_after_bytes; },
                      req.timeout_ms);
    } else {
      int64_t at = now_ms() + req.signal_after_ms;
      tool.read_until([&](const std::string&) { return now_ms() >= at; }, req.timeout_ms);
    }
    kill(tool.pid(), req.signal);
  }
  return tool.finish(req.timeout_ms);
}

RunResult run_tool(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  RunRequest req;
  req.args = std::move(args);
  req.uid = uid;
  return run_tool(req);
}

bool exited_with(const RunResult& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A child that spins until killed, optionally as another user.
class Burner {
 public:
  explicit Burner(std::optional<uid_t> uid = std::nullopt) {
    pid_ = fork();
    if (pid_ == 0) {
      // A change of uid clears the dumpable flag, which would hide /proc/PID
      // from the new owner as well.
      if (uid && (!become(*uid) || prctl(PR_SET_DUMPABLE, 1) != 0)) _exit(1);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
  }
  ~Burner() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::vector<Json> json_rows(const RunResult& r) {
  std::vector<Json> rows;
  for (const auto& line : split_lines(r.out)) {
    auto j = parse_json(line);
    EXPECT_TRUE(j.has_value()) << "not strict JSON: " << line;
    if (!j) continue;
    EXPECT_EQ(j->kind, Json::object_v);
    for (const char* key : {"timestamp", "elapsed_s", "pid", "new"})
      EXPECT_TRUE(j->has(key)) << key;
    rows.push_back(*j);
  }
  return rows;
}

// Waits for two JSON reports stamped after now (stamps are rounded to the
// millisecond): the pass after a report made once something had ended saw
// all of it.
bool two_reports_from_now(ToolProcess& tool) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double after = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 + 0.001;
  return tool.read_until([&](const std::string& out) {
    std::set<double> stamps;
    for (const auto& line : split_lines(out)) {
      auto j = parse_json(line);  // the last line may be incomplete
      if (j && j->has("timestamp") && j->at("timestamp").number > after)
        stamps.insert(j->at("timestamp").number);
    }
    return stamps.size() >= 2;
  });
}

// CPU seconds `pid` has used, by the kernel's clock of that process.
double cpu_seconds_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least that the busiest interval of a one-thread spinner can show: it
// used `cpu_s` of CPU over a run of `wall_s`, of which the reports cover
// `covered_s`; outside them it can have used one CPU at most. A loaded
// machine lowers the bound instead of failing the test. The slack is two
// clock ticks at each end of an interval.
double least_busiest_percent(double cpu_s, double wall_s, double covered_s) {
  if (covered_s <= 0) return 0;
  return 100.0 * (cpu_s - std::max(0.0, wall_s - covered_s)) / covered_s - 20.0;
}

// The report time of `pid`'s rows: the sum of their intervals.
double covered_of(const std::vector<Json>& rows, pid_t pid) {
  double s = 0;
  for (const auto& j : rows)
    if (j.at("pid").number == pid) s += j.at("elapsed_s").number;
  return s;
}

double max_cpu_of(const std::vector<Json>& rows, pid_t pid) {
  double best = -1;
  for (const auto& j : rows) {
    if (j.at("pid").number != pid) continue;
    if (j.at("cpu_percent").kind == Json::number_v)
      best = std::max(best, j.at("cpu_percent").number);
  }
  return best;
}

TEST(TavostatTool, UsageAndVersion) {
  auto bad = run_tool({"-s", "bogus"});
  EXPECT_TRUE(exited_with(bad, 2)) << describe(bad);
  EXPECT_NE(bad.err.find("Usage: tavostat"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty());

  auto help = run_tool({"--help"});
  EXPECT_TRUE(exited_with(help, 0)) << describe(help);
  EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);

  auto version = run_tool({"--version"});
  EXPECT_TRUE(exited_with(version, 0));
  EXPECT_EQ(version.out.rfind("tavostat ", 0), 0u);
  // The process source, said once; TAVO_NO_BPF=1 keeps /proc.
  const bool named =
      version.out.find("\nprocess source: bpf-task-iterator\n") != std::string::npos ||
      version.out.find("\nprocess source: procfs\n") != std::string::npos;
  EXPECT_TRUE(named) << version.out;
  const char* off = getenv("TAVO_NO_BPF");
  if (off != nullptr && std::string(off) == "1") {
    EXPECT_NE(version.out.find("process source: procfs"), std::string::npos) << version.out;
  }
}

// Without root, every process is listed as top lists it: what another user's
// process keeps to itself is null, the rest is there.
TEST(TavostatTool, WithoutRootListsEveryProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Burner mine(kNobody);
  Burner roots;
  const double cpu0 = cpu_seconds_of(mine.pid()), wall0 = monotonic_seconds();
  const double root_cpu0 = cpu_seconds_of(roots.pid());
  auto r = run_tool({"--json", "-n", "0", "0.2", "2"}, kNobody);
  const double used = cpu_seconds_of(mine.pid()) - cpu0, wall = monotonic_seconds() - wall0;
  const double root_used = cpu_seconds_of(roots.pid()) - root_cpu0;
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  const std::string note = "not running as root";
  size_t first = r.err.find(note);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said more than once: " << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << "per-process noise: " << r.err;
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << "diagnostics in the table: " << r.out;
  auto rows = json_rows(r);
  std::map<double, int> reports;
  int root_rows = 0;
  for (const auto& j : rows) {
    reports[j.at("timestamp").number]++;
    if (j.at("pid").number == roots.pid()) {
      ++root_rows;
      EXPECT_EQ(j.at("user").str, "root");
      EXPECT_EQ(j.at("name").str, "tavostat_tool_t") << "the command name, world-readable";
      EXPECT_EQ(j.at("exe").kind, Json::null_v) << "its executable link is root's";
      EXPECT_EQ(j.at("read_bytes_per_s").kind, Json::null_v) << "its io file is root's";
      EXPECT_EQ(j.at("write_bytes_per_s").kind, Json::null_v);
      EXPECT_EQ(j.at("pageins_per_s").kind, Json::number_v) << "page-ins are in stat";
      EXPECT_GT(j.at("rss_bytes").number, 0) << "memory is in status and stat";
      EXPECT_GE(j.at("threads").number, 1);  // a sanitizer may add its own
      // Its fd directory is root's, but a kernel that gives the count as the
      // directory's size gives it to anyone.
      if (testing::fd_directory_counts()) {
        EXPECT_EQ(j.at("fds").number, static_cast<double>(testing::descriptors_of(roots.pid())));
      } else {
        EXPECT_EQ(j.at("fds").kind, Json::null_v);
      }
    } else if (j.at("pid").number == mine.pid()) {
      EXPECT_EQ(j.at("user").str, "nobody");
      EXPECT_EQ(j.at("read_bytes_per_s").kind, Json::number_v) << "its own are readable";
      EXPECT_GT(j.at("rss_bytes").number, 0);
      EXPECT_GE(j.at("fds").number, 3) << "its own descriptors are readable";
    }
  }
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(root_rows, 2) << r.out;
  const double cpu = max_cpu_of(rows, mine.pid());
  EXPECT_GE(cpu, 0) << r.out;
  EXPECT_GE(cpu, least_busiest_percent(used, wall, covered_of(rows, mine.pid())))
      << "used " << used << " s of CPU in " << wall << " s\n"
      << r.out;
  const double root_cpu = max_cpu_of(rows, roots.pid());
  EXPECT_GE(root_cpu, least_busiest_percent(root_used, wall, covered_of(rows, roots.pid())))
      << "another user's CPU, from its world-readable stat\n"
      << r.out;
}

TEST(TavostatTool, JsonShowsBusyChild) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  Burner busy;
  const double cpu0 = cpu_seconds_of(busy.pid()), wall0 = monotonic_seconds();
  auto r = run_tool({"--json", "-n", "0", "0.2", "3"});
  const double used = cpu_seconds_of(busy.pid()) - cpu0, wall = monotonic_seconds() - wall0;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  std::map<double, int> reports;
  for (const auto& j : rows) reports[j.at("timestamp").number]++;
  EXPECT_EQ(reports.size(), 3u);
  double cpu = max_cpu_of(rows, busy.pid());
  EXPECT_GE(cpu, 0) << r.out;
  EXPECT_GE(cpu, least_busiest_percent(used, wall, covered_of(rows, busy.pid())))
      << "used " << used << " s of CPU in " << wall << " s\n"
      << r.out;
  EXPECT_LT(cpu, 150) << r.out;
}

// A child holding both ends of four loopback connections; told to go, it
// sends `each` bytes over every one and reads them at the other end.
class FourConnections {
 public:
  explicit FourConnections(size_t each) {
    child_ = std::make_unique<tavo::testing::Child>([each](tavo::testing::Child& self) {
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          listen(listener, 8) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        _exit(2);
      int ends[4][2];
      for (auto& e : ends) {
        e[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(e[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        e[1] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (e[1] < 0) _exit(4);
      }
      self.signal();  // connected
      if (!self.wait()) _exit(0);
      std::vector<char> buf(65536, 'x');
      for (auto& e : ends) {
        for (size_t sent = 0, got = 0; got < each;) {
          if (sent < each) {
            ssize_t n = send(e[0], buf.data(), std::min(buf.size(), each - sent), MSG_DONTWAIT);
            if (n > 0) sent += static_cast<size_t>(n);
          }
          ssize_t m = recv(e[1], buf.data(), buf.size(), MSG_DONTWAIT);
          if (m > 0) got += static_cast<size_t>(m);
          if (m == 0) _exit(5);
        }
      }
      self.signal();  // all sent and read
      tavo::testing::sleep_forever();
    });
    connected_ = child_->wait();
  }
  bool connected() const { return connected_; }
  pid_t pid() const { return child_->pid(); }
  void go() { child_->signal(); }
  bool wait_done() { return child_->wait(); }

 private:
  std::unique_ptr<tavo::testing::Child> child_;
  bool connected_ = false;
};

// How the tool samples: whole-system passes, or the one process through its
// task handle.
struct NetworkMode {
  const char* name;
  bool watch_pid;
};
void PrintTo(const NetworkMode& m, std::ostream* os) { *os << m.name; }
class NetworkRates : public ::testing::TestWithParam<NetworkMode> {};

// The rates are the process's, not its busiest connection's, and each report
// holds what moved in its own interval, however short.
TEST_P(NetworkRates, SumEveryConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  constexpr size_t kEach = 256 * 1024;
  FourConnections conns(kEach);
  ASSERT_TRUE(conns.connected());
  ToolSpawn launch;
  launch.args = {"--json", "-n", "0", "-g", "name,net"};
  if (GetParam().watch_pid)
    launch.args.insert(launch.args.end(), {"-p", std::to_string(conns.pid())});
  launch.args.insert(launch.args.end(), {"0.2", "1000"});
  ToolProcess tool(launch);
  // The first pass is made once the tool names its network source.
  ASSERT_TRUE(tool.read_until([&](const std::string&) {
    return tool.err().find("network:") != std::string::npos;
  })) << tool.err();
  conns.go();
  ASSERT_TRUE(conns.wait_done());
  // The pass after a report made once the traffic had ended saw all of it:
  // two reports stamped after that moment (stamps are rounded to the
  // millisecond) put the traffic within the reports read.
  ASSERT_TRUE(two_reports_from_now(tool)) << tool.out();
  kill(tool.pid(), SIGTERM);
  RunResult r = tool.finish();
  double rx = 0, tx = 0;
  for (const Json& j : json_rows(r)) {
    if (j.at("pid").number != conns.pid()) continue;
    rx += j.at("rx_bytes_per_s").number * j.at("elapsed_s").number;
    tx += j.at("tx_bytes_per_s").number * j.at("elapsed_s").number;
  }
  const double all = 4.0 * kEach;
  EXPECT_NEAR(tx, all, all * 0.05) << r.err << r.out;
  EXPECT_NEAR(rx, all, all * 0.05) << r.err << r.out;
}

constexpr NetworkMode kNetworkModes[] = {{"WholeSystem", false}, {"OneProcess", true}};
INSTANTIATE_TEST_SUITE_P(TavostatTool, NetworkRates, ::testing::ValuesIn(kNetworkModes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TavostatTool, HostileExecutableName) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  std::string dir = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_names_XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string name = "ev\x1b[31mil) (\n\xff\x7f";
  std::string path = dir + "/" + name;
  {
    FILE* in = std::fopen("/bin/sleep", "rb");
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(in != nullptr && out != nullptr);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  pid_t child = fork();
  if (child == 0) {
    execl(path.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Sampled once its exec is done, when its executable is the copy.
  struct stat copy;
  ASSERT_EQ(stat(path.c_str(), &copy), 0);
  EXPECT_TRUE(tavo::testing::wait_until([&] {
    struct stat exe;
    return stat(("/proc/" + std::to_string(child) + "/exe").c_str(), &exe) == 0 &&
           exe.st_dev == copy.st_dev && exe.st_ino == copy.st_ino;
  }));

  auto table = run_tool({"-n", "0", "-s", "pid", "0.2", "2"});
  auto js = run_tool({"--json", "-n", "0", "-s", "pid", "0.2", "1"});
  auto csv = run_tool({"--csv", "-n", "0", "0.2", "1"});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  unlink(path.c_str());
  rmdir(dir.c_str());

  ASSERT_TRUE(exited_with(table, 0)) << describe(table);
  for (const auto& line : split_lines(table.out)) EXPECT_TRUE(terminal_safe(line)) << line;
  EXPECT_NE(table.out.find("  ev\\x1b[31mil) (\\x0a\\xff\\x7f\n"), std::string::npos) << table.out;

  ASSERT_TRUE(exited_with(js, 0)) << describe(js);
  bool found = false;
  for (const auto& j : json_rows(js)) {
    if (j.at("pid").number != child) continue;
    found = true;
    EXPECT_EQ(j.at("name").str, "ev\x1b[31mil) (\n\xef\xbf\xbd\x7f");
  }
  EXPECT_TRUE(found) << js.out;

  ASSERT_TRUE(exited_with(csv, 0)) << describe(csv);
  auto records = split_lines(csv.out, "\r\n");
  ASSERT_GE(records.size(), 2u);
  auto header = parse_csv_record(records[0]);
  ASSERT_TRUE(header.has_value());
  for (size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(terminal_safe(records[i])) << records[i];
    auto fields = parse_csv_record(records[i]);
    ASSERT_TRUE(fields.has_value()) << records[i];
    EXPECT_EQ(fields->size(), header->size()) << records[i];
  }
}

// A machine declared to draw 50 W whatever it does: the source is named once,
// the processes' power adds up to the machine's, and the totals line says so.
TEST(TavostatTool, PowerAddsUpToTheMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  const std::string empty = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_no_sysfs";
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", empty.c_str(), 1), 0);
  Burner busy;
  // Groups that start nothing outside the walk on the first pass: the tool
  // then times its passes where the library reads the machine.
  auto js = run_tool({"--json", "-g", "name,cpu", "-n", "0", "--power-model", "50,50", "2", "2"});
  ASSERT_TRUE(exited_with(js, 0)) << describe(js);
  EXPECT_NE(js.err.find("tavostat: energy: model (declared: idle 50 W, busy 50 W)\n"),
            std::string::npos)
      << js.err;
  std::map<double, double> watts;  // per report
  for (const auto& j : json_rows(js)) {
    ASSERT_EQ(j.at("power_watts").kind == Json::null_v, j.at("cpu_percent").kind == Json::null_v);
    if (j.at("power_watts").kind == Json::null_v) continue;
    EXPECT_GE(j.at("energy_joules").number, 0);
    watts[j.at("timestamp").number] += j.at("power_watts").number;
    if (j.at("pid").number == busy.pid()) {
      EXPECT_GT(j.at("power_watts").number, 0);
    }
  }
  ASSERT_EQ(watts.size(), 2u);
  // The tool times a pass from outside, the library reads the machine inside
  // it: the two intervals differ by how much the walks' middles move, which on
  // a small, busy machine is tens of milliseconds, so the intervals are long.
  // The first pass is cold (every file opened, nothing cached) and takes far
  // longer than the rest: only the interval between warm passes is held to 10 %.
  for (auto it = std::next(watts.begin()); it != watts.end(); ++it)
    EXPECT_NEAR(it->second, 50, 5) << it->first;

  auto table = run_tool({"-g", "name,cpu", "-n", "3", "--power-model", "50,50", "2", "2"});
  ASSERT_TRUE(exited_with(table, 0)) << describe(table);
  auto lines = split_lines(table.out);
  // Per report a header, 3 rows and the totals (the note is on standard
  // error); the second report's interval is between warm passes.
  ASSERT_EQ(lines.size(), 11u) << table.out;  // with a blank line between the reports
  EXPECT_NE(table.err.find("tavostat: energy: model (declared: idle 50 W, busy 50 W)\n"),
            std::string::npos)
      << table.err;
  const std::string& header = lines[6];
  const std::string& totals = lines[10];
  const size_t power_end = header.find("POWER") + 5;
  ASSERT_NE(header.find("POWER"), std::string::npos) << table.out;
  EXPECT_NE(totals.find(" total "), std::string::npos) << table.out;
  const double machine = std::strtod(totals.substr(power_end - 6, 6).c_str(), nullptr);
  EXPECT_NEAR(machine, 50, 5) << table.out;
}

// No energy source: no POWER column that would pass zeros for readings, null
// in JSON, the note on standard error; at 80 columns the clock keeps its place.
TEST(TavostatTool, NoEnergySourceShowsNoPower) {
  const std::string empty = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_no_sysfs";
  ASSERT_EQ(setenv("TAVO_SYSFS_ROOT", empty.c_str(), 1), 0);
  const std::string self = std::to_string(getpid());
  auto js = run_tool({"--json", "-p", self, "0.2", "1"});
  ASSERT_TRUE(exited_with(js, 0)) << describe(js);
  auto rows = json_rows(js);
  ASSERT_EQ(rows.size(), 1u) << js.out;
  EXPECT_EQ(rows[0].at("power_watts").kind, Json::null_v) << js.out;
  EXPECT_EQ(rows[0].at("energy_joules").kind, Json::null_v) << js.out;
  EXPECT_EQ(rows[0].at("cpu_percent").kind, Json::number_v) << js.out;
  EXPECT_NE(js.err.find("tavostat: energy: none"), std::string::npos) << js.err;

  for (int columns : {80, 200}) {
    SCOPED_TRACE(columns);
    ToolSpawn launch;
    launch.args = {"-B", "-n", "3", "0.2", "1"};  // -B: the table, not the live screen
    launch.pty_columns = columns;
    ToolProcess tool(launch);
    auto r = tool.finish();
    ASSERT_TRUE(exited_with(r, 0)) << describe(r);
    // Process names may say "energy" (a test beside this one): the notes
    // are the tool's own lines.
    EXPECT_EQ(r.out.find("tavostat: energy"), std::string::npos) << "a note among the table: " << r.out;
    EXPECT_EQ(r.out.find("tavostat: network"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("tavostat: energy: none"), std::string::npos) << r.err;
    bool header_seen = false;
    for (const auto& l : split_lines(r.out, "\r\n")) {
      if (l.empty()) continue;
      EXPECT_TRUE(l.size() >= 8 && l[2] == ':' && l[5] == ':') << "no clock: " << l;
      if (l.find("PID") == std::string::npos) continue;
      header_seen = true;
      EXPECT_EQ(l.find("POWER"), std::string::npos) << l;
      EXPECT_NE(l.find("%CPU"), std::string::npos) << l;
    }
    EXPECT_TRUE(header_seen) << r.out;
  }
  unsetenv("TAVO_SYSFS_ROOT");
}

TEST(TavostatTool, OneProcessWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Burner busy(kNobody);
  const double cpu0 = cpu_seconds_of(busy.pid()), wall0 = monotonic_seconds();
  auto r = run_tool({"--json", "-p", std::to_string(busy.pid()), "0.2", "2"}, kNobody);
  const double used = cpu_seconds_of(busy.pid()) - cpu0, wall = monotonic_seconds() - wall0;
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  EXPECT_EQ(rows.size(), 2u);
  const double cpu = max_cpu_of(rows, busy.pid());
  EXPECT_GE(cpu, 0) << r.out;
  EXPECT_GE(cpu, least_busiest_percent(used, wall, covered_of(rows, busy.pid())))
      << "used " << used << " s of CPU in " << wall << " s\n"
      << r.out;
}

TEST(TavostatTool, OneProcessThatIsGone) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto r = run_tool({"-p", std::to_string(gone), "0.2", "1"});
  EXPECT_TRUE(exited_with(r, 1)) << describe(r);
  EXPECT_NE(r.err.find("tavostat: process " + std::to_string(gone) + ": no such process"),
            std::string::npos)
      << r.err;
}

TEST(TavostatTool, StopSignalsEndCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // After the first report: it reaches the pipe while the tool runs on.
    RunRequest after_report;
    after_report.args = {"--json", "-n", "1", "0.2"};
    after_report.signal = sig;
    after_report.signal_after_bytes = 1;
    auto r = run_tool(after_report);
    EXPECT_TRUE(exited_with(r, 0)) << describe(r);
    EXPECT_FALSE(r.out.empty());
    for (const auto& line : split_lines(r.out)) EXPECT_TRUE(parse_json(line).has_value()) << line;

    // Inside a long interval: the sleep wakes for the signal.
    RunRequest asleep;
    asleep.args = {"--json", "120", "2"};
    asleep.signal = sig;
    asleep.signal_after_ms = 1000;
    asleep.timeout_ms = 60000;
    auto s = run_tool(asleep);
    EXPECT_TRUE(exited_with(s, 0)) << describe(s);
    EXPECT_TRUE(s.out.empty());
  }
}

// The first CPU this test may run on.
int some_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) return c;
  }
  return 0;
}

// A spinning child pinned to one CPU: a tool at nice 10 on the same CPU gets
// about a tenth of it (less beside other load), so that every pass takes far
// longer than the shortest interval (0.01 s), however few processes the host
// has.
class CpuHog {
 public:
  explicit CpuHog(int cpu) {
    pid_ = fork();
    if (pid_ == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
  }
  ~CpuHog() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Every thread of `pid` at `nice` (a nice value is each thread's own).
void renice_threads(pid_t pid, int nice) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(e->d_name)), nice);
  }
  closedir(d);
}

TEST(TavostatTool, StopSignalsEndPassesLongerThanTheInterval) {
  const int cpu = some_cpu();
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (geteuid() == 0) users.push_back(kNobody);  // one by one, without root
  for (const auto& uid : users) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE((uid ? "as nobody" : "as the caller") + std::string(", signal ") +
                   std::to_string(sig));
      ToolSpawn launch;
      // The CPU group alone: a pass is a few milliseconds of CPU, so that
      // starved it is still far longer than the interval but ends in seconds
      // under a sanitizer on a busy machine.
      launch.args = {"--json", "-g", "cpu", "-n", "1", "0.01"};
      launch.uid = uid;
      launch.cpu = cpu;
      ToolProcess tool(launch);
      // Starved only once it runs: a sanitizer's start, starved, would take
      // minutes there.
      if (!tool.read_until([](const std::string& out) { return !out.empty(); })) {
        auto r = tool.finish();
        if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
        FAIL() << "no first report: " << describe(r);
      }
      CpuHog hog(cpu);
      renice_threads(tool.pid(), 10);
      kill(tool.pid(), sig);
      auto r = tool.finish();
      if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
      EXPECT_TRUE(exited_with(r, 0)) << describe(r);
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// Traffic the library could credit to no process (a UDP socket used by one
// process more than its storage counts apart) is said on standard error,
// while the tool runs.
TEST(TavostatTool, TrafficCreditedToNoProcessIsSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the network tracker";
  ToolSpawn launch;
  launch.args = {"-g", "net", "--json", "0.1"};
  ToolProcess tool(launch);
  tool.read_until([](const std::string& out) { return !out.empty(); });
  if (tool.err().find("tavostat: network: bpf+sock_diag") == std::string::npos) {
    kill(tool.pid(), SIGTERM);
    tool.finish();
    GTEST_SKIP() << "no BPF: nothing is lost this way";
  }
  sockaddr_in a{};
  const int u = tavo::testing::loopback_udp(&a);
  ASSERT_GE(u, 0) << std::strerror(errno);
  const socklen_t len = sizeof a;
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  std::vector<pid_t> users;
  for (int i = 0; i < 5; ++i) {  // one more than a socket counts apart, all alive
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    pid_t c = fork();
    if (c == 0) {
      char buf[32] = {};
      sendto(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), len);
      (void)!write(sent[1], "x", 1);
      close(hold[1]);
      char x;
      (void)!read(hold[0], &x, 1);
      _exit(0);
    }
    ASSERT_GT(c, 0);
    users.push_back(c);
    char x;
    ASSERT_EQ(read(sent[0], &x, 1), 1);
    close(sent[0]);
    close(sent[1]);
  }
  close(u);
  const std::string note = "not counted";
  tool.read_until([&](const std::string&) { return tool.err().find(note) != std::string::npos; });
  kill(tool.pid(), SIGTERM);
  auto r = tool.finish();
  EXPECT_NE(r.err.find(note), std::string::npos) << r.err;
  close(hold[1]);
  for (pid_t c : users) waitpid(c, nullptr, 0);
  close(hold[0]);
}

TEST(TavostatTool, ClosedPipeGivesTheWriteErrorStatus) {
  ToolSpawn launch;
  launch.args = {"--json", "0.05", "3"};
  launch.reader_gone = true;
  ToolProcess tool(launch);
  auto r = tool.finish();
  EXPECT_TRUE(exited_with(r, 1)) << describe(r);
  EXPECT_EQ(r.err.find("cannot write"), std::string::npos)
      << "a reader that left is no fault: " << r.err;
}

TEST(TavostatTool, RaisesItsDescriptorLimit) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  ToolSpawn launch;
  launch.args = {"-q", "120", "1"};
  launch.nofile_soft = 256;
  ToolProcess tool(launch);
  std::string limits = "/proc/" + std::to_string(tool.pid()) + "/limits";
  auto soft_now = [&]() -> rlim_t {
    FILE* f = std::fopen(limits.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    rlim_t soft = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned long long v = 0;
      if (std::sscanf(line, "Max open files %llu", &v) == 1) soft = static_cast<rlim_t>(v);
    }
    std::fclose(f);
    return soft;
  };
  // The tool names its network source after its first pass, by when its
  // stop-signal watcher runs; only then may the test stop it.
  ASSERT_TRUE(tool.read_until(
      [&](const std::string&) { return tool.err().find("network:") != std::string::npos; }))
      << tool.err();
  EXPECT_EQ(soft_now(), lim.rlim_max);
  kill(tool.pid(), SIGTERM);
  auto r = tool.finish();
  EXPECT_TRUE(exited_with(r, 0)) << describe(r);
}

// A child made with exactly `pid` (clone3 with set_tid, which needs
// CAP_SYS_ADMIN): -1 when the pid cannot be had.
pid_t child_with_pid(pid_t pid) {
  struct {
    uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
  } args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&pid);
  args.set_tid_size = 1;
  long r = syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    for (;;) pause();
  }
  return static_cast<pid_t>(r);
}

TEST(TavostatTool, PidTakenOverEndsTheWatch) {
  if (geteuid() != 0) GTEST_SKIP() << "a chosen pid needs CAP_SYS_ADMIN";
  pid_t first = fork();
  if (first == 0) {
    for (;;) pause();
  }
  ToolSpawn launch;
  launch.args = {"--json", "-p", std::to_string(first), "0.1", "6"};
  ToolProcess tool(launch);
  ASSERT_TRUE(tool.read_until([](const std::string& out) {
    return out.find('\n') != std::string::npos;
  })) << tool.err();
  // The tool is stopped while the pid changes hands, so that its next pass
  // sees only the new owner.
  kill(tool.pid(), SIGSTOP);
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  pid_t second = child_with_pid(first);
  kill(tool.pid(), SIGCONT);
  if (second < 0) {
    kill(tool.pid(), SIGKILL);
    GTEST_SKIP() << "pid " << first << " could not be reused: " << std::strerror(errno);
  }
  auto r = tool.finish();
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  EXPECT_TRUE(exited_with(r, 0)) << describe(r);
  EXPECT_NE(r.err.find("process " + std::to_string(first) + " has ended"), std::string::npos)
      << describe(r);
  EXPECT_LT(json_rows(r).size(), 6u) << "went on with the new process: " << r.out;
}

// A copy of /bin/sleep under a chosen name, removed with its folder.
class NamedSleeper {
 public:
  // With `uid` and not `dumpable`, /proc/<pid> stays root's, as for any
  // process that changed its uid. With `link`, started through a symbolic
  // link of that name, as python3 runs python3.11: the command name is the
  // link's, the executable's file name `name`.
  NamedSleeper(const std::string& name, std::optional<uid_t> uid = std::nullopt,
               bool dumpable = true, const std::string& link = "",
               const std::string& argv0 = "sleeper") {
    dir_ = std::string(TAVO_TEST_BINARY_DIR) + "/tavostat_names_XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) return;
    chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/" + name;
    FILE* in = std::fopen("/bin/sleep", "rb");
    FILE* out = std::fopen(path_.c_str(), "wb");
    if (in == nullptr || out == nullptr) return;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
    chmod(path_.c_str(), 0755);
    if (!link.empty()) {
      link_ = dir_ + "/" + link;
      if (symlink(name.c_str(), link_.c_str()) != 0) return;
    }
    const std::string& run = link.empty() ? path_ : link_;
    const std::string& comm_name = link.empty() ? name : link;
    pid_ = fork();
    if (pid_ == 0) {
      if (uid && (!become(*uid) || (dumpable && prctl(PR_SET_DUMPABLE, 1) != 0))) _exit(1);
      execl(run.c_str(), argv0.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Bounded wait until the exec has happened, so the name is the new one.
    std::string comm_path = "/proc/" + std::to_string(pid_) + "/comm";
    for (int i = 0; i < 3000; ++i) {
      FILE* f = std::fopen(comm_path.c_str(), "r");
      char comm[64] = "";
      if (f != nullptr) {
        if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
        std::fclose(f);
      }
      if (comm_name.compare(0, 15, std::string(comm).substr(0, std::string(comm).find('\n'))) ==
          0)
        break;
      usleep(1000);
    }
  }
  ~NamedSleeper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!link_.empty()) unlink(link_.c_str());
    if (!path_.empty()) unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_, path_, link_;
  pid_t pid_ = -1;
};

std::set<double> pids_in(const RunResult& r) {
  std::set<double> pids;
  for (const auto& j : json_rows(r)) pids.insert(j.at("pid").number);
  return pids;
}

TEST(TavostatTool, Filters) {
  // Names of this run only: another run of the suite may be filtering too.
  const std::string tag = "_" + std::to_string(getpid());
  NamedSleeper alpha("tavoflt_alpha" + tag);
  NamedSleeper beta("tavoflt_beta" + tag);
  std::optional<NamedSleeper> other, hidden;
  if (geteuid() == 0) {
    other.emplace("tavoflt_other" + tag, kNobody);
    hidden.emplace("tavoflt_hidden" + tag, kNobody, false);
  }
  ASSERT_GT(alpha.pid(), 0);
  ASSERT_GT(beta.pid(), 0);

  auto by_name =
      run_tool({"--json", "-q", "-n", "0", "-C", "^tavoflt_(alpha|other)" + tag + "$", "0.2", "1"});
  ASSERT_TRUE(exited_with(by_name, 0)) << describe(by_name);
  std::set<double> expected = {static_cast<double>(alpha.pid())};
  if (other) expected.insert(other->pid());
  EXPECT_EQ(pids_in(by_name), expected) << by_name.out;

  auto listed = run_tool(
      {"--json", "-p", std::to_string(beta.pid()) + "," + std::to_string(alpha.pid()), "0.2", "1"});
  ASSERT_TRUE(exited_with(listed, 0)) << describe(listed);
  EXPECT_EQ(pids_in(listed),
            (std::set<double>{static_cast<double>(alpha.pid()), static_cast<double>(beta.pid())}));

  auto command = run_tool({"--json", "-l", "-p", std::to_string(alpha.pid()), "0.2", "1"});
  ASSERT_TRUE(exited_with(command, 0)) << describe(command);
  auto rows = json_rows(command);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("cmdline").str, "sleeper 300");
  EXPECT_EQ(rows[0].at("exe").str, "tavoflt_alpha" + tag);
  EXPECT_EQ(rows[0].at("name").str, ("tavoflt_alpha" + tag).substr(0, 15));

  if (other) {
    auto by_user = run_tool(
        {"--json", "-q", "-n", "0", "-u", "nobody", "-C", "^tavoflt_.*" + tag + "$", "0.2", "1"});
    ASSERT_TRUE(exited_with(by_user, 0)) << describe(by_user);
    EXPECT_EQ(pids_in(by_user), (std::set<double>{static_cast<double>(other->pid()),
                                                  static_cast<double>(hidden->pid())}));
    for (const auto& j : json_rows(by_user)) EXPECT_EQ(j.at("user").str, "nobody");
  }
}

// The names people type: the command name, as ps, top and pgrep show it, is
// NAME; the executable's file name is EXE; -C finds either.
TEST(TavostatTool, NamesAsPeopleTypeThem) {
  const std::string tag = std::to_string(getpid());
  const std::string exe = "tvr" + tag + ".11";  // fits the EXE column
  const std::string link = "tavolnk" + tag;  // under 15 bytes: the whole command name
  NamedSleeper sleeper(exe, std::nullopt, true, link);
  ASSERT_GT(sleeper.pid(), 0);
  const std::set<double> just_it = {static_cast<double>(sleeper.pid())};
  for (const std::string& pattern : {"^" + link + "$", "^" + exe + "$"}) {
    SCOPED_TRACE(pattern);
    auto r = run_tool({"--json", "-q", "-n", "0", "-C", pattern, "0.2", "1"});
    ASSERT_TRUE(exited_with(r, 0)) << describe(r);
    EXPECT_EQ(pids_in(r), just_it) << r.out;
    for (const auto& j : json_rows(r)) {
      EXPECT_EQ(j.at("name").str, link);
      EXPECT_EQ(j.at("exe").str, exe);
    }
  }
  auto csv = run_tool({"--csv", "-q", "-p", std::to_string(sleeper.pid()), "0.2", "1"});
  ASSERT_TRUE(exited_with(csv, 0)) << describe(csv);
  auto lines = split_lines(csv.out, "\r\n");
  ASSERT_GE(lines.size(), 2u) << csv.out;
  EXPECT_NE(lines[0].find(",name,exe,"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("," + link + "," + exe + ","), std::string::npos) << lines[1];

  ToolSpawn launch;
  launch.args = {"-B", "-g", "cpu,name,exe", "-p", std::to_string(sleeper.pid()), "0.2", "1"};
  launch.pty_columns = 120;
  ToolProcess tool(launch);
  auto table = tool.finish();
  ASSERT_TRUE(exited_with(table, 0)) << describe(table);
  bool row_seen = false;
  for (const auto& l : split_lines(table.out, "\r\n")) {
    if (l.find(" EXE ") != std::string::npos) {
      EXPECT_NE(l.find("NAME"), std::string::npos) << l;
    }
    if (l.find(std::to_string(sleeper.pid()) + " ") == std::string::npos) continue;
    row_seen = true;
    EXPECT_NE(l.find(exe), std::string::npos) << l;
    EXPECT_EQ(l.substr(l.size() - link.size()), link) << l;
  }
  EXPECT_TRUE(row_seen) << table.out;
}

// What a terminal of `columns` shows: lines without the pty's CR.
std::vector<std::string> terminal_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (auto& l : split_lines(out, "\r\n")) lines.push_back(l);
  return lines;
}

TEST(TavostatTool, RowsFitTheTerminal) {
  // Command names are short: a command line is what overflows.
  NamedSleeper wide("tavofit", std::nullopt, true, "",
                    "tavofit_a_name_much_longer_than_any_column_leaves_room_for_on_a_terminal");
  ASSERT_GT(wide.pid(), 0);
  for (int columns : {80, 120}) {
    SCOPED_TRACE(columns);
    ToolSpawn launch;
    // -B: the scrolling report, not the live screen a terminal gets.
    launch.args = {"-B", "-n", "0", "-s", "pid", "-l", "0.2", "1"};
    launch.pty_columns = columns;
    ToolProcess tool(launch);
    auto r = tool.finish();
    ASSERT_TRUE(exited_with(r, 0)) << describe(r);
    auto lines = terminal_lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out;
    // The header, after the line that names the energy source.
    auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("PID") != std::string::npos;
    });
    ASSERT_NE(header, lines.end()) << r.out;
    EXPECT_NE(header->find("COMMAND"), std::string::npos) << *header;
    bool cut_seen = false;
    for (const auto& l : lines) {
      EXPECT_LE(text_columns(l), static_cast<size_t>(columns)) << l;
      if (l.find(std::to_string(wide.pid()) + " ") != std::string::npos &&
          l.find("tavofit_") != std::string::npos) {
        EXPECT_EQ(l.back(), kCutMark) << l;
        cut_seen = true;
      }
    }
    EXPECT_TRUE(cut_seen) << r.out;
    EXPECT_NE(lines.back().find("total of"), std::string::npos) << lines.back();
  }
}

// Another user's process watched without root: what it keeps to itself is
// said once, with the call and its errno, on standard error; -q silences the
// library, not the tool's own account.
TEST(TavostatTool, OneOfAnotherUsersProcesses) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  Burner roots;
  const std::string pid = std::to_string(roots.pid());
  std::vector<std::string> args = {"--json", "-p", pid, "0.2", "2"};
  auto loud = run_tool(args, kNobody);
  if (loud.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(loud, 0)) << describe(loud);
  auto rows = json_rows(loud);
  ASSERT_EQ(rows.size(), 2u) << describe(loud);
  EXPECT_EQ(rows[0].at("read_bytes_per_s").kind, Json::null_v);
  EXPECT_EQ(rows[0].at("exe").kind, Json::null_v);
  EXPECT_GT(rows[1].at("cpu_percent").number, 0) << loud.out;
  // Memory and threads are anyone's to read; descriptors where the kernel gives their count.
  EXPECT_GT(rows[1].at("rss_bytes").number, 0) << loud.out;
  EXPECT_GT(rows[1].at("vsz_bytes").number, 0) << loud.out;
  EXPECT_GE(rows[1].at("threads").number, 1) << loud.out;  // a sanitizer may add its own
  if (testing::fd_directory_counts()) {
    EXPECT_EQ(rows[1].at("fds").number, static_cast<double>(testing::descriptors_of(roots.pid())))
        << loud.out;
  } else {
    EXPECT_EQ(rows[1].at("fds").kind, Json::null_v) << loud.out;
    EXPECT_NE(loud.err.find("open /proc/" + pid + "/fd: Permission denied"), std::string::npos)
        << loud.err;
  }
  const std::string denied = "tavostat: process " + pid + ": open /proc/" + pid +
                             "/io: Permission denied";
  size_t at = loud.err.find(denied);
  EXPECT_NE(at, std::string::npos) << describe(loud);
  EXPECT_EQ(loud.err.find(denied, at + 1), std::string::npos) << "said more than once";
  EXPECT_NE(loud.err.find("readlink /proc/" + pid + "/exe: Permission denied"), std::string::npos)
      << loud.err;
  EXPECT_EQ(loud.err.find("failed("), std::string::npos) << "the library's raw codes: " << loud.err;

  args.insert(args.begin(), "-q");
  auto quiet = run_tool(args, kNobody);
  EXPECT_TRUE(exited_with(quiet, 0)) << describe(quiet);
  EXPECT_EQ(quiet.err.find("failed"), std::string::npos) << describe(quiet);
  EXPECT_NE(quiet.err.find(denied), std::string::npos) << describe(quiet);
}

}  // namespace
// A process that lives 50 ms between two reports is in the report of the
// interval it lived in, as an exited row with the CPU it used there, and in
// no other; summed over that report's rows, cpu_percent x elapsed_s counts it.
TEST(TavostatTool, ChildThatLivesBetweenTwoReportsShowsWithItsCpu) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  // A name of its own: the spinner is run by other tests at the same time.
  const std::string name = "exits-" + std::to_string(getpid());
  const std::string spin = std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/" + name;
  std::filesystem::copy_file(std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/tavo_spin", spin,
                             std::filesystem::copy_options::overwrite_existing);
  ToolSpawn launch;
  launch.args = {"--json", "-n", "0", "1", "1000"};
  ToolProcess tool(launch);
  // After the first report, well inside the second interval.
  ASSERT_TRUE(tool.read_until([](const std::string& out) { return out.find('\n') != out.npos; }));
  const std::string first_report = tool.out();
  rusage ru{};
  pid_t child = fork();
  if (child == 0) {
    execl(spin.c_str(), name.c_str(), "40", "50", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_EQ(wait4(child, nullptr, 0, &ru), child);
  // A loaded machine can stretch its life over a pass: then it shows live
  // first. Either way two reports stamped after its end hold its exit.
  ASSERT_TRUE(two_reports_from_now(tool)) << tool.out();
  kill(tool.pid(), SIGTERM);
  const RunResult r = tool.finish();
  std::filesystem::remove(spin);
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  const double used = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  ASSERT_GE(used, 0.039);
  double counted = 0;
  int exited_rows = 0;
  // The name is this test's alone: rows are found by it (an exited row folds
  // with others of its name and owner, and has no pid then).
  for (const auto& j : json_rows(r)) {
    if (j.at("exe").kind != Json::string_v || j.at("exe").str != name) continue;
    if (j.at("pid").kind == Json::number_v) {
      EXPECT_EQ(j.at("pid").number, child) << r.out;
    }
    counted += j.at("cpu_percent").number / 100.0 * j.at("elapsed_s").number;
    if (!j.has("exited")) continue;
    ++exited_rows;
    EXPECT_TRUE(j.at("exited").b);
    // Under AddressSanitizer a second, empty exit of the same name folds in
    // (left for a later look: the CPU below still adds up exactly).
    EXPECT_GE(j.at("exited_count").number, 1) << r.out;
    EXPECT_EQ(j.at("name").str, name) << "an exited row is named by its executable";
  }
  EXPECT_EQ(exited_rows, 1) << r.out;
  // Rounding of three decimals, and the tick the exit may miss.
  EXPECT_NEAR(counted, used, 0.015) << r.out;
  EXPECT_EQ(first_report.find("\"pid\":" + std::to_string(child) + ","), std::string::npos);
}

// A process that sends and exits between two reports: its traffic is in its
// exited row, so the reports' rows add up to what it sent.
TEST(TavostatTool, ChildThatSendsBetweenTwoReportsShowsItsTraffic) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  constexpr size_t kBytes = 256 * 1024;
  // Named apart from other tests' children, which the report would fold in
  // with it: it sends, then execs a copy of the spinner that ends at once.
  const std::string name = "sends-" + std::to_string(getpid());
  const std::string spin = std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/" + name;
  std::filesystem::copy_file(std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/tavo_spin", spin,
                             std::filesystem::copy_options::overwrite_existing);
  sockaddr_in addr{};
  const int listener = tavo::testing::loopback_tcp_listener(&addr);
  ASSERT_GE(listener, 0);
  ToolSpawn launch;
  launch.args = {"--json", "-n", "0", "-g", "name,net", "0.5", "1000"};
  ToolProcess tool(launch);
  ASSERT_TRUE(tool.read_until([&](const std::string&) {
    return tool.err().find("network:") != std::string::npos;
  })) << tool.err();
  if (tool.err().find("network: bpf") == std::string::npos) {
    kill(tool.pid(), SIGTERM);
    tool.finish();
    close(listener);
    std::filesystem::remove(spin);
    GTEST_SKIP() << "a closed socket's last counts need the BPF source: " << tool.err();
  }
  pid_t child = fork();
  if (child == 0) {
    if (tavo::testing::send_over_tcp(addr, kBytes) < 0) _exit(2);
    execl(spin.c_str(), name.c_str(), "0", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  const int s = accept(listener, nullptr, nullptr);
  ASSERT_GE(s, 0);
  std::vector<char> buf(65536);
  size_t got = 0;
  for (ssize_t n; (n = read(s, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
  close(s);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(got, kBytes);
  ASSERT_TRUE(two_reports_from_now(tool)) << tool.out();
  kill(tool.pid(), SIGTERM);
  RunResult r = tool.finish();
  close(listener);
  std::filesystem::remove(spin);
  double tx = 0;
  int exited_rows = 0;
  for (const Json& j : json_rows(r)) {
    // Its exited row may be folded (pid null) with another of its name: a
    // sanitizer's leak check ends in a task of its own.
    const bool mine = j.at("pid").kind == Json::number_v ? j.at("pid").number == child
                                                         : j.at("name").str == name;
    if (!mine) continue;
    tx += j.at("tx_bytes_per_s").number * j.at("elapsed_s").number;
    if (!j.has("exited")) continue;
    ++exited_rows;
    EXPECT_EQ(j.at("name").str, name);
  }
  EXPECT_EQ(exited_rows, 1) << r.out;
  EXPECT_NEAR(tx, static_cast<double>(kBytes), kBytes * 0.02) << r.err << r.out;
}

}  // namespace tavo::cli
