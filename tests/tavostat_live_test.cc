// tavostat's live screen, driven in a real pseudo-terminal by tmux: what it
// draws at 80x24 and on a wide terminal, its keys, the tasks people do in
// top (find the CPU, disk and network hog, watch one process, filter by user
// and name, see threads), and the terminal it leaves after q and signals.
// Every wait polls the captured pane until a condition holds, with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_udp.h"
#include "support/report_readers.h"

namespace {

const std::string kBin = TAVO_TEST_BINARY_DIR;
const std::string kTool = kBin + "/cli/tavostat";
constexpr uid_t kNobody = 65534;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Runs a command to its end; its standard output.
std::string run(const std::vector<std::string>& args, int* status = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status != nullptr) *status = st;
  return text;
}

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == ';' || c == '\t') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// One row of the table as the pane shows it.
struct ShownRow {
  long pid = 0;
  std::string line;
};

// The rows under the column titles; the titles line in *titles.
std::vector<ShownRow> table_rows(const std::string& screen, std::string* titles = nullptr) {
  std::vector<ShownRow> rows;
  bool in_table = false;
  for (const auto& l : lines_of(screen)) {
    if (!in_table) {
      size_t first = l.find_first_not_of(' ');
      if (first != std::string::npos && l.compare(first, 3, "PID") == 0 &&
          l.find("NAME") != std::string::npos) {
        in_table = true;
        if (titles != nullptr) *titles = l;
      }
      continue;
    }
    ShownRow r;
    char* end = nullptr;
    r.pid = std::strtol(l.c_str(), &end, 10);
    if (end == l.c_str()) {
      // Exited processes folded by name have no pid: "-".
      size_t first = l.find_first_not_of(' ');
      if (first == std::string::npos || l.compare(first, 2, "- ") != 0) continue;
      r.pid = -1;
    }
    r.line = l;
    rows.push_back(r);
  }
  return rows;
}

bool has_row(const std::string& screen, long pid) {
  for (const auto& r : table_rows(screen))
    if (r.pid == pid) return true;
  return false;
}

// A tmux server of its own with one pane running `tavostat ARGS`, then the
// pane's exit status, its terminal modes (stty -a) and a marker.
class Pane {
 public:
  Pane(int columns, int rows, const std::vector<std::string>& args, const std::string& env = "") {
    static std::atomic<int> serial{0};
    socket_ = "tavolive_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    std::string command = env + " " + quoted(kTool);
    for (const auto& a : args) command += " " + quoted(a);
    command += "; echo \"EXIT=$?\"; stty -a; echo TAVO_END; exec sleep 600";
    int status = 0;
    run({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
         std::to_string(columns), "-y", std::to_string(rows), command},
        &status);
    started_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run({"tmux", "-L", socket_, "set-option", "-g", "window-size", "manual"});
  }
  ~Pane() { run({"tmux", "-L", socket_, "kill-server"}); }

  bool started() const { return started_; }
  std::string screen() { return run({"tmux", "-L", socket_, "capture-pane", "-p"}); }
  std::string format(const std::string& f) {
    std::string s = run({"tmux", "-L", socket_, "display-message", "-p", f});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Keys as tmux names them ("q", "Space", "Enter", "Escape").
  void keys(std::vector<std::string> keys) {
    std::vector<std::string> args = {"tmux", "-L", socket_, "send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }
  void type(const std::string& text) { run({"tmux", "-L", socket_, "send-keys", "-l", text}); }
  void resize(int columns, int rows) {
    run({"tmux", "-L", socket_, "resize-window", "-x", std::to_string(columns), "-y",
         std::to_string(rows)});
  }

  // Polls the pane until `done(screen)` holds or `timeout_ms` passes.
  bool wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms = 60000) {
    const int64_t until = now_ms() + timeout_ms;
    for (;;) {
      last_ = screen();
      if (done(last_)) return true;
      if (now_ms() > until) return false;
      poll(nullptr, 0, 50);
    }
  }
  bool wait_text(const std::string& text, int timeout_ms = 60000) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; },
                    timeout_ms);
  }
  const std::string& last() const { return last_; }

  // The tool's pid: the child of the pane's shell.
  pid_t tool_pid() {
    const std::string sh = format("#{pane_pid}");
    const int64_t until = now_ms() + 10000;
    while (now_ms() < until) {
      FILE* f = std::fopen(("/proc/" + sh + "/task/" + sh + "/children").c_str(), "r");
      long pid = 0;
      if (f != nullptr) {
        if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
        std::fclose(f);
      }
      if (pid > 0) return static_cast<pid_t>(pid);
      poll(nullptr, 0, 20);
    }
    return -1;
  }

 private:
  std::string socket_;
  std::string last_;
  bool started_ = false;
};

bool screen_up(const std::string& s) {
  return s.find("load average") != std::string::npos && !table_rows(s).empty();
}

// After the tool has gone: its status, and the terminal as it left it.
void expect_terminal_restored(Pane& pane, const std::string& exit_status) {
  ASSERT_TRUE(pane.wait_text("TAVO_END")) << pane.last();
  const std::string s = pane.last();
  EXPECT_NE(s.find(exit_status), std::string::npos) << s;
  auto words = words_of(s.substr(s.find("speed")));
  auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  EXPECT_TRUE(has("echo") && !has("-echo")) << s;
  EXPECT_TRUE(has("icanon") && !has("-icanon")) << s;
  EXPECT_TRUE(has("isig") && !has("-isig")) << s;
  EXPECT_TRUE(has("icrnl") && !has("-icrnl")) << s;
  EXPECT_TRUE(has("susp") || s.find("susp = ^Z") != std::string::npos) << s;
  EXPECT_NE(s.find("susp = ^Z"), std::string::npos) << s;
  EXPECT_EQ(pane.format("#{alternate_on}"), "0");
  EXPECT_EQ(pane.format("#{cursor_flag}"), "1");  // the cursor shown again
}

// Children of known behaviour, killed when this goes away.
class Kids {
 public:
  ~Kids() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    for (const auto& f : files_) unlink(f.c_str());
  }
  pid_t spawn(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      body();
      _exit(0);
    }
    pids_.push_back(pid);
    return pid;
  }
  // A copy of /bin/sleep under `name`, so that its row carries that name.
  pid_t named_sleeper(const std::string& name) {
    const std::string path = kBin + "/" + name;
    std::string copy = run({"cp", "/bin/sleep", path});
    files_.push_back(path);
    pid_t pid = spawn([&] {
      execl(path.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
      _exit(127);
    });
    // Bounded wait for the exec, so that the name is the new one.
    for (int i = 0; i < 5000 && exe_name(pid) != name; ++i) poll(nullptr, 0, 1);
    return pid;
  }
  void keep_file(const std::string& path) { files_.push_back(path); }
  // Kills and reaps one: gone, not a zombie still listed.
  void end(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  }

  static std::string exe_name(pid_t pid) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return {};
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(p.rfind('/') + 1);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::string> files_;
};

void spin_forever() {
  volatile uint64_t x = 0;
  for (;;) x = x + 1;
}

void* sleeping_thread(void* name) {
  pthread_setname_np(pthread_self(), static_cast<const char*>(name));
  for (;;) pause();
  return nullptr;
}

// A process whose two threads are named, as a server's workers are.
pid_t threaded_child(Kids& kids, int ready_fd_out[2]) {
  return kids.spawn([&] {
    close(ready_fd_out[0]);
    pthread_t a, b;
    pthread_create(&a, nullptr, sleeping_thread, const_cast<char*>("tavolive_t1"));
    pthread_create(&b, nullptr, sleeping_thread, const_cast<char*>("tavolive_t2"));
    (void)!write(ready_fd_out[1], "r", 1);
    for (;;) pause();
  });
}

// Waits for the child's "ready" byte; threads are named by then or soon.
pid_t start_threaded(Kids& kids) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = threaded_child(kids, p);
  close(p[1]);
  pollfd fd = {p[0], POLLIN, 0};
  char c;
  if (poll(&fd, 1, 10000) != 1 || read(p[0], &c, 1) != 1) pid = -1;
  close(p[0]);
  return pid;
}

// Processes enough to fill the tallest table the tests draw.
void fill_with_sleepers(Kids& kids, int n) {
  for (int i = 0; i < n; ++i)
    kids.spawn([] {
      for (;;) pause();
    });
}

class TavostatLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTool.c_str(), X_OK) != 0) GTEST_SKIP() << "no tool at " << kTool;
    int status = 0;
    run({"tmux", "-V"}, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TavostatLive, DrawsAtEachSizeAndQuits) {
  Kids kids;
  fill_with_sleepers(kids, 60);
  struct Size {
    int columns, rows;
  };
  for (Size z : {Size{80, 24}, Size{200, 50}}) {
    SCOPED_TRACE(std::to_string(z.columns) + "x" + std::to_string(z.rows));
    Pane pane(z.columns, z.rows, {"0.3"});
    ASSERT_TRUE(pane.started());
    // A note of the run's may hold the status line for a few seconds first.
    ASSERT_TRUE(pane.wait_for([](const std::string& s) {
      return screen_up(s) && s.find("sort %CPU, every 0.3s") != std::string::npos;
    })) << pane.last();
    EXPECT_EQ(pane.format("#{alternate_on}"), "1");
    const std::string s = pane.last();
    for (const char* text : {"tavostat - ", " up ", "load average:", "Tasks: ", " processes, ",
                             " threads, ", "%Cpu(s):", " us,", " id,", "MiB Mem :", "MiB Swap:",
                             "Net: RX ", "Power: ", "sort %CPU, every 0.3s"})
      EXPECT_NE(s.find(text), std::string::npos) << text << "\n" << s;
    std::string titles;
    auto rows = table_rows(s, &titles);
    // The table fills the screen under the 8 lines of the header.
    EXPECT_EQ(rows.size(), static_cast<size_t>(z.rows - 8)) << s;
    EXPECT_EQ(titles.find("%USR") != std::string::npos, z.columns >= 200) << titles;
    for (const auto& l : lines_of(s)) EXPECT_LE(l.size(), static_cast<size_t>(z.columns) * 4);
    // Sorted by %CPU, highest first.
    double last = 1e9;
    for (const auto& r : rows) {
      std::istringstream in(r.line);
      std::string pid, user, cpu;  // a folded row's pid is "-"
      in >> pid >> user >> cpu;
      if (cpu == "new" || cpu == "-") continue;
      double v = std::atof(cpu.c_str());
      EXPECT_LE(v, last + 0.05) << r.line;
      last = v;
    }
    pane.keys({"q"});
    expect_terminal_restored(pane, "EXIT=0");
  }
}

TEST_F(TavostatLive, KeysChangeTheView) {
  Kids kids;
  fill_with_sleepers(kids, 30);
  Pane pane(80, 24, {"1"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();

  // Sort: N by pid, lowest first; > to the next column; P back.
  pane.keys({"N"});
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    auto rows = table_rows(s);
    // Exited processes folded by name have no pid to sort by.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const ShownRow& r) { return r.pid < 0; }),
               rows.end());
    return s.find("sort PID") != std::string::npos && rows.size() > 2 &&
           std::is_sorted(rows.begin(), rows.end(),
                          [](const ShownRow& a, const ShownRow& b) { return a.pid < b.pid; });
  })) << pane.last();
  pane.keys({">"});
  ASSERT_TRUE(pane.wait_text("sort USER")) << pane.last();
  pane.keys({"P"});
  ASSERT_TRUE(pane.wait_text("sort %CPU")) << pane.last();

  // Interval.
  pane.keys({"d"});
  ASSERT_TRUE(pane.wait_text("Interval in seconds: 1_")) << pane.last();
  pane.keys({"BSpace"});
  pane.type("0.4");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_text("every 0.4s")) << pane.last();

  // Pause: the header says so and its clock stands; going on moves it.
  pane.keys({"Space"});
  ASSERT_TRUE(pane.wait_text("[paused]")) << pane.last();
  const std::string paused_clock = lines_of(pane.last())[0].substr(0, 19);
  pane.keys({"Space"});
  ASSERT_TRUE(pane.wait_for([&](const std::string& s) {
    return s.find("[paused]") == std::string::npos && lines_of(s)[0].substr(0, 19) != paused_clock;
  })) << pane.last();

  // Help, and any key leaves it.
  pane.keys({"h"});
  ASSERT_TRUE(pane.wait_text("Keys of the live screen")) << pane.last();
  pane.keys({"x"});
  ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();

  // Thread view: a TGID column.
  pane.keys({"H"});
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    std::string titles;
    table_rows(s, &titles);
    return titles.find("TGID") != std::string::npos;
  })) << pane.last();
  pane.keys({"H"});

  // Resize: wider shows every column, narrower drops them again.
  pane.resize(200, 40);
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    std::string titles;
    table_rows(s, &titles);
    return titles.find("%USR") != std::string::npos && table_rows(s).size() == 32;
  })) << pane.last();
  pane.resize(80, 24);
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    std::string titles;
    table_rows(s, &titles);
    return !titles.empty() && titles.find("%USR") == std::string::npos &&
           table_rows(s).size() == 16;
  })) << pane.last();

  pane.keys({"q"});
  expect_terminal_restored(pane, "EXIT=0");
}

// The hogs of each kind, each found by the key that sorts by its column.
TEST_F(TavostatLive, FindsTheCpuDiskAndNetworkHog) {
  Kids kids;
  const pid_t cpu = kids.spawn(spin_forever);
  const std::string file = kBin + "/tavolive_disk_" + std::to_string(getpid());
  kids.keep_file(file);
  const pid_t disk = kids.spawn([&] {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static char block[1 << 18];
    std::memset(block, 'd', sizeof block);
    for (;;) {
      if (pwrite(fd, block, sizeof block, 0) < 0) _exit(1);
      fdatasync(fd);
    }
  });
  const pid_t net = kids.spawn([] {
    sockaddr_in addr{};
    int u = tavo::testing::loopback_udp(&addr);
    static char payload[8192];
    for (;;) {
      sendto(u, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      char sink[8192];
      while (recv(u, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
  });
  // Tall, so that the hog is on screen even beside a busy machine's others.
  Pane pane(120, 60, {"0.5"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();
  struct Hunt {
    const char* key;
    const char* status;
    pid_t pid;
  };
  for (Hunt h : {Hunt{"P", "sort %CPU", cpu}, Hunt{"W", "sort WRITE/s", disk},
                 Hunt{"O", "sort TX/s", net}, Hunt{"I", "sort RX/s", net}}) {
    SCOPED_TRACE(h.status);
    pane.keys({h.key});
    EXPECT_TRUE(pane.wait_for([&](const std::string& s) {
      return s.find(h.status) != std::string::npos && has_row(s, h.pid);
    })) << pane.last();
  }
  pane.keys({"q"});
  expect_terminal_restored(pane, "EXIT=0");
}

TEST_F(TavostatLive, WatchesOneProcess) {
  Kids kids;
  const std::string name = "tavolive_one_" + std::to_string(getpid());
  const pid_t one = kids.named_sleeper(name);
  Pane pane(80, 24, {"-p", std::to_string(one), "0.3"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for([&](const std::string& s) {
    auto rows = table_rows(s);
    return screen_up(s) && rows.size() == 1 && rows[0].pid == one &&
           rows[0].line.find("tavolive_one") != std::string::npos;
  })) << pane.last();
  // It ends: the run ends with it, and gives the terminal back.
  kids.end(one);
  expect_terminal_restored(pane, "EXIT=0");
}

TEST_F(TavostatLive, FiltersByNameAndUser) {
  Kids kids;
  const std::string name = "tavolive_name_" + std::to_string(getpid());
  const pid_t named = kids.named_sleeper(name);
  fill_with_sleepers(kids, 20);
  Pane pane(100, 30, {"0.3"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();

  pane.keys({"/"});
  ASSERT_TRUE(pane.wait_text("Name filter")) << pane.last();
  pane.type("^tavolive_name_" + std::to_string(getpid()) + "$");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for([&](const std::string& s) {
    auto rows = table_rows(s);
    return s.find("name ~ ^tavolive_name_") != std::string::npos && rows.size() == 1 &&
           rows[0].pid == named;
  })) << pane.last();
  // An empty filter shows everyone again.
  pane.keys({"/"});
  ASSERT_TRUE(pane.wait_text("Name filter")) << pane.last();
  for (int i = 0; i < 40; ++i) pane.keys({"BSpace"});
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return table_rows(s).size() > 5; }))
      << pane.last();

  if (geteuid() == 0) {
    const pid_t theirs = kids.spawn([] {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
      prctl(PR_SET_DUMPABLE, 1);
      spin_forever();
    });
    pane.keys({"u"});
    ASSERT_TRUE(pane.wait_text("User filter")) << pane.last();
    pane.type("nobody");
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) {
      auto rows = table_rows(s);
      bool all_nobody = !rows.empty();
      for (const auto& r : rows)
        all_nobody = all_nobody && r.line.find(" nobody ") != std::string::npos;
      return s.find(", user nobody") != std::string::npos && all_nobody && has_row(s, theirs);
    })) << pane.last();
  }
  pane.keys({"q"});
  expect_terminal_restored(pane, "EXIT=0");
}

TEST_F(TavostatLive, ShowsThreads) {
  Kids kids;
  const pid_t threaded = start_threaded(kids);
  ASSERT_GT(threaded, 0);
  auto threads_shown = [&](const std::string& s) {
    std::string titles;
    auto rows = table_rows(s, &titles);
    if (titles.find("TGID") == std::string::npos) return false;
    std::set<std::string> names;
    for (const auto& r : rows) {
      std::istringstream in(r.line);
      long tid, tgid;
      in >> tid >> tgid;
      if (tgid != threaded) return false;
      for (const char* n : {"tavolive_t1", "tavolive_t2"})
        if (r.line.find(n) != std::string::npos) names.insert(n);
    }
    // Its main thread and the two named ones (a sanitizer's runtime may add
    // a thread of its own to the child).
    return rows.size() >= 3 && names.size() == 2;
  };
  {
    // H on the screen of one process.
    Pane pane(100, 24, {"-p", std::to_string(threaded), "0.3"});
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();
    pane.keys({"H"});
    ASSERT_TRUE(pane.wait_for(threads_shown)) << pane.last();
    pane.keys({"q"});
    expect_terminal_restored(pane, "EXIT=0");
  }
  {
    // -t from the start.
    Pane pane(100, 24, {"-t", "-p", std::to_string(threaded), "0.3"});
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for(threads_shown)) << pane.last();
    pane.keys({"q"});
    expect_terminal_restored(pane, "EXIT=0");
  }
}

TEST_F(TavostatLive, GivesTheTerminalBackAfterSignals) {
  struct Case {
    int signal;
    int times;
    const char* status;  // as the pane's shell says it
  };
  for (Case c : {Case{SIGINT, 1, "EXIT=0"}, Case{SIGTERM, 1, "EXIT=0"}, Case{SIGHUP, 1, "EXIT=0"},
                 Case{SIGTERM, 2, "EXIT="}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " x" + std::to_string(c.times));
    Pane pane(80, 24, {"0.3"}, "NO_COLOR=1");
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();
    const pid_t tool = pane.tool_pid();
    ASSERT_GT(tool, 0);
    for (int i = 0; i < c.times; ++i) kill(tool, c.signal);
    expect_terminal_restored(pane, c.status);
  }
  // ^C typed on the terminal is the same SIGINT.
  Pane pane(80, 24, {"0.3"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for(screen_up)) << pane.last();
  pane.keys({"C-c"});
  expect_terminal_restored(pane, "EXIT=0");
}

// The scrolling report keeps to pipes and -B; -t, -a and --summary there.
TEST_F(TavostatLive, ScrollingReportWithThreadsActiveAndSummary) {
  Kids kids;
  const pid_t threaded = start_threaded(kids);
  ASSERT_GT(threaded, 0);
  const std::string p = std::to_string(threaded);
  int status = 0;
  std::string out = run({kTool, "--json", "-q", "-t", "-p", p, "0.2", "2"}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::set<std::string> names;
  size_t rows = 0;
  for (const auto& line : lines_of(out)) {
    auto j = tavo::testing::parse_json(line);
    ASSERT_TRUE(j.has_value()) << line;
    EXPECT_EQ(j->at("tgid").number, threaded) << line;
    names.insert(j->at("name").str);
    // A thread has no traffic or energy of its own: null, not 0.
    EXPECT_EQ(j->at("rx_bytes_per_s").kind, tavo::testing::Json::null_v) << line;
    EXPECT_EQ(j->at("power_watts").kind, tavo::testing::Json::null_v) << line;
    EXPECT_NE(j->at("cpu_percent").kind, tavo::testing::Json::null_v) << line;
    ++rows;
  }
  // Three threads (or more, with a sanitizer's), two reports, with rates in
  // the first one already.
  EXPECT_GE(rows, 6u) << out;
  EXPECT_EQ(out.find("\"new\":true"), std::string::npos) << out;
  EXPECT_TRUE(names.count("tavolive_t1") && names.count("tavolive_t2")) << out;

  // -a: a sleeping process has no rate above zero; a spinning one has.
  const pid_t sleeper = kids.named_sleeper("tavolive_idle_" + std::to_string(getpid()));
  const pid_t spinner = kids.spawn(spin_forever);
  const std::string both = std::to_string(sleeper) + "," + std::to_string(spinner);
  out = run({kTool, "--json", "-q", "-a", "-p", both, "0.3", "2"}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  for (const auto& line : lines_of(out)) {
    auto j = tavo::testing::parse_json(line);
    ASSERT_TRUE(j.has_value()) << line;
    EXPECT_EQ(j->at("pid").number, spinner) << line;
  }
  EXPECT_EQ(lines_of(out).size(), 2u) << out;

  // --summary: one Average line per process after the reports.
  out = run({kTool, "-q", "--summary", "-p", both, "0.2", "3"}, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const size_t at = out.find("Averages over the run:");
  ASSERT_NE(at, std::string::npos) << out;
  size_t averages = 0;
  for (const auto& line : lines_of(out.substr(at))) {
    if (line.rfind("Average:", 0) != 0 || line.find("PID") != std::string::npos) continue;
    ++averages;
    std::istringstream in(line.substr(8));
    long pid;
    in >> pid;
    EXPECT_TRUE(pid == sleeper || pid == spinner) << line;
  }
  EXPECT_EQ(averages, 2u) << out;
  out =
      run({kTool, "-q", "--json", "--summary", "-p", std::to_string(spinner), "0.2", "2"}, &status);
  auto last = tavo::testing::parse_json(lines_of(out).back());
  ASSERT_TRUE(last.has_value()) << out;
  EXPECT_TRUE(last->at("average").b) << out;
  EXPECT_GT(last->at("cpu_percent").number, 20) << out;
  EXPECT_GT(last->at("elapsed_s").number, 0.3) << out;
}

}  // namespace
