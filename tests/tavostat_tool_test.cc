// tavostat: the built tool on the real kernel.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/report_readers.h"
#include "cli/columns.h"
#include "tavoenergy.h"
#include "tavosample.h"

namespace tavo::cli {
namespace {

using namespace std::string_literals;
using testing::json;
using testing::parse_csv_record;
using testing::parse_json;
using testing::split_lines;
using testing::terminal_safe;
using testing::valid_utf8;

// ---------------------------------------------------------------------------
// The built tool on the real kernel.

const std::string kTool = std::string(TAVO_TEST_BINARY_DIR) + "/cli/tavostat";
constexpr uid_t kNobody = 65534;

struct run_result {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  bool exec_denied = false;
};

struct run_request {
  std::vector<std::string> args;
  std::optional<uid_t> uid;         // drop to this user first (needs root)
  int signal = 0;                   // sent once...
  size_t signal_after_bytes = 0;    // ...when this much output has come (0: after a delay)
  int signal_after_ms = 0;
  int timeout_ms = 60000;
};

bool become(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

run_result run_tool(const run_request& req) {
  run_result r;
  int out[2], err[2], fail[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(fail, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (req.uid && !become(*req.uid)) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool.c_str()));
    for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    int e = errno;
    (void)!write(fail[1], &e, sizeof e);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(fail[1]);
  int64_t start = now_ms();
  bool signalled = false;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    int64_t elapsed = now_ms() - start;
    if (elapsed > req.timeout_ms) {
      kill(child, SIGKILL);
      ADD_FAILURE() << "tavostat did not end within " << req.timeout_ms << " ms";
      break;
    }
    if (req.signal != 0 && !signalled &&
        ((req.signal_after_bytes > 0 && r.out.size() >= req.signal_after_bytes) ||
         (req.signal_after_bytes == 0 && elapsed >= req.signal_after_ms))) {
      kill(child, req.signal);
      signalled = true;
    }
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    poll(fds, 2, 50);
    char buf[4096];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t n = read(k == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        (k == 0 ? out_open : err_open) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  waitpid(child, &r.status, 0);
  int e = 0;
  if (read(fail[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e) && e == EACCES)
    r.exec_denied = true;
  close(fail[0]);
  return r;
}

run_result run_tool(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
  run_request req;
  req.args = std::move(args);
  req.uid = uid;
  return run_tool(req);
}

bool exited_with(const run_result& r, int code) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

std::string describe(const run_result& r) {
  return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// A child that spins until killed, optionally as another user.
class burner {
 public:
  explicit burner(std::optional<uid_t> uid = std::nullopt) {
    pid_ = fork();
    if (pid_ == 0) {
      // A change of uid clears the dumpable flag, which would hide /proc/PID
      // from the new owner as well.
      if (uid && (!become(*uid) || prctl(PR_SET_DUMPABLE, 1) != 0)) _exit(1);
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
  }
  ~burner() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

std::vector<json> json_rows(const run_result& r) {
  std::vector<json> rows;
  for (const auto& line : split_lines(r.out)) {
    auto j = parse_json(line);
    EXPECT_TRUE(j.has_value()) << "not strict JSON: " << line;
    if (!j) continue;
    EXPECT_EQ(j->kind, json::object_v);
    for (const char* key : {"timestamp", "elapsed_s", "pid", "new"}) EXPECT_TRUE(j->has(key)) << key;
    rows.push_back(*j);
  }
  return rows;
}

double max_cpu_of(const std::vector<json>& rows, pid_t pid) {
  double best = -1;
  for (const auto& j : rows) {
    if (j.at("pid").number != pid) continue;
    if (j.at("cpu_percent").kind == json::number_v) best = std::max(best, j.at("cpu_percent").number);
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
}

TEST(TavostatTool, WithoutRootListsTheProcessesItCanRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  burner mine(kNobody);
  burner roots;
  auto r = run_tool({"--json", "-n", "0", "0.2", "2"}, kNobody);
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  const std::string note = "only the processes this user can read";
  size_t first = r.err.find(note);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said more than once: " << r.err;
  EXPECT_EQ(r.err.find("failed"), std::string::npos) << "per-process noise: " << r.err;
  auto rows = json_rows(r);
  std::map<double, int> reports;
  for (const auto& j : rows) {
    reports[j.at("timestamp").number]++;
    EXPECT_NE(j.at("pid").number, roots.pid()) << "a process of root";
    if (j.at("user").kind == json::string_v) {
      EXPECT_EQ(j.at("user").str, "nobody");
    }
  }
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_GT(max_cpu_of(rows, mine.pid()), 20) << r.out;
}

TEST(TavostatTool, JsonShowsBusyChild) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  burner busy;
  auto r = run_tool({"--json", "-n", "0", "0.2", "3"});
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  std::map<double, int> reports;
  for (const auto& j : rows) reports[j.at("timestamp").number]++;
  EXPECT_EQ(reports.size(), 3u);
  double cpu = max_cpu_of(rows, busy.pid());
  // Loose: a loaded machine may give the child less than a whole CPU.
  EXPECT_GT(cpu, 20) << r.out;
  EXPECT_LT(cpu, 150) << r.out;
}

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
  usleep(100000);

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

TEST(TavostatTool, OneProcessWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  burner busy(kNobody);
  auto r = run_tool({"--json", "-p", std::to_string(busy.pid()), "0.2", "2"}, kNobody);
  if (r.exec_denied) GTEST_SKIP() << "the build tree is not readable by uid " << kNobody;
  ASSERT_TRUE(exited_with(r, 0)) << describe(r);
  auto rows = json_rows(r);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_GT(max_cpu_of(rows, busy.pid()), 50) << r.out;
}

TEST(TavostatTool, OneProcessThatIsGone) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto r = run_tool({"-p", std::to_string(gone), "0.2", "1"});
  EXPECT_TRUE(exited_with(r, 1)) << describe(r);
  EXPECT_NE(r.err.find("tavostat: no process " + std::to_string(gone)), std::string::npos) << r.err;
}

TEST(TavostatTool, StopSignalsEndCleanly) {
  if (geteuid() != 0) GTEST_SKIP() << "sampling every process needs root";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // After the first report: it reaches the pipe while the tool runs on.
    run_request after_report;
    after_report.args = {"--json", "-n", "1", "0.2"};
    after_report.signal = sig;
    after_report.signal_after_bytes = 1;
    auto r = run_tool(after_report);
    EXPECT_TRUE(exited_with(r, 0)) << describe(r);
    EXPECT_FALSE(r.out.empty());
    for (const auto& line : split_lines(r.out)) EXPECT_TRUE(parse_json(line).has_value()) << line;

    // Inside a long interval: the sleep wakes for the signal.
    run_request asleep;
    asleep.args = {"--json", "120", "2"};
    asleep.signal = sig;
    asleep.signal_after_ms = 1000;
    asleep.timeout_ms = 60000;
    auto s = run_tool(asleep);
    EXPECT_TRUE(exited_with(s, 0)) << describe(s);
    EXPECT_TRUE(s.out.empty());
  }
}


}  // namespace
}  // namespace tavo::cli
