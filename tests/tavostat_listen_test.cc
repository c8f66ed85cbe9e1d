// tavostat --listen as a scraper sees it: the HTTP side and its bounds, then
// a real Prometheus scraping it while processes come, go and reuse pids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/prometheus.h"

namespace {

using namespace tavo::testing;

const std::string kTool = std::string(TAVO_TEST_BINARY_DIR) + "/cli/tavostat";
const std::string kSpin = std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/tavo_spin";
const char* const kProcessExporter = "/usr/bin/prometheus-process-exporter";

// ---------------------------------------------------------------------------
// The HTTP side, over loopback, with every wait bounded (the client is in
// support/prometheus.h).

// A connection from `source` (any 127.x.y.z), or -1.
int connect_from(const char* source, uint16_t port) { return connect_loopback(port, source, 2); }

// True once the server has closed `fd` (nothing more to read).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The start of a request, and a header line to send more of it.
constexpr std::string_view kRequestLine = "GET /metrics HTTP/1.1\r\n";
constexpr std::string_view kSlowHeader = "X-Slow: 1\r\n";

// Clients that never finish a request: each holds a connection and sends
// one more header line every `period_ms`, and connects again whenever the
// server closes it, until this goes.
class SlowPeers {
 public:
  SlowPeers(uint16_t port, std::vector<const char*> sources, int period_ms)
      : port_(port), sources_(std::move(sources)), period_ms_(period_ms) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPeers() {
    stop_ = true;
    thread_.join();
  }
  int connected() const { return connected_.load(); }  // connections made so far
  int closed() const { return closed_.load(); }        // of those, closed by the server

 private:
  void run() {
    std::vector<int> fds(sources_.size(), -1);
    std::vector<int64_t> next(sources_.size(), 0);
    while (!stop_) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] >= 0 && closed_by_server(fds[i])) {
          close(fds[i]);
          fds[i] = -1;
          ++closed_;
        }
        if (fds[i] < 0) {
          fds[i] = connect_from(sources_[i], port_);
          if (fds[i] < 0) continue;
          ++connected_;
          (void)!send(fds[i], kRequestLine.data(), kRequestLine.size(), MSG_NOSIGNAL);
          next[i] = now_ms() + period_ms_;
        } else if (now_ms() >= next[i]) {
          (void)!send(fds[i], kSlowHeader.data(), kSlowHeader.size(), MSG_NOSIGNAL);
          next[i] = now_ms() + period_ms_;
        }
      }
      pause_ms(20);
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  uint16_t port_;
  std::vector<const char*> sources_;
  int period_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0}, closed_{0};
  std::thread thread_;
};

// Eight connections each from 127.0.0.10 and 127.0.0.11.
std::vector<const char*> two_slow_addresses() {
  std::vector<const char*> v(8, "127.0.0.10");
  v.insert(v.end(), 8, "127.0.0.11");
  return v;
}

// Sends a keep-alive GET on `fd` and reads its one response (the server
// gives every body a Content-Length), leaving the connection open.
HttpReply get_kept(int fd, const std::string& target) {
  HttpReply r;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return r;
  std::string all;
  char buf[8192];
  size_t split = std::string::npos;
  size_t want = 0;
  while (split == std::string::npos || all.size() < want) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    all.append(buf, static_cast<size_t>(n));
    if (split == std::string::npos && (split = all.find("\r\n\r\n")) != std::string::npos) {
      r.head = all.substr(0, split);
      std::string length = r.header("Content-Length");
      if (length.empty()) return r;
      want = split + 4 + std::stoul(length);
    }
  }
  r.status = std::atoi(all.c_str() + 9);
  r.body = all.substr(split + 4);
  return r;
}

// The value of an unlabelled sample, or a labelled one given whole
// ("name{label=\"v\"}"); -1 when absent.
double sample(const std::string& body, const std::string& series) {
  size_t at = body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::atof(body.c_str() + at + series.size() + 2);
}

std::string promtool_check(const std::string& exposition) {
  char path[] = "/tmp/tavo_scrape_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "cannot make a temporary file";
  (void)!write(fd, exposition.data(), exposition.size());
  close(fd);
  std::string cmd = std::string(kPromtool) + " check metrics < " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  int status = -1;
  if (p != nullptr) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  unlink(path);
  return status == 0 ? std::string() : "promtool: " + out;
}

// Starts tavostat as an exporter on a free loopback port; the port, or 0.
// `wrapper`, when given, runs before it (setpriv and its options).
uint16_t start_exporter(std::optional<Process>& tool, std::vector<std::string> args,
                        const std::string& stderr_path = "",
                        const std::vector<std::string>& wrapper = {}) {
  args.insert(args.begin(), {kTool, "--listen", "127.0.0.1:0"});
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  tool.emplace(args, true, stderr_path);
  auto line = tool->line_with("serving http://127.0.0.1:", 60000);
  if (!line) return 0;
  size_t colon = line->rfind(':');
  return static_cast<uint16_t>(std::atoi(line->c_str() + colon + 1));
}

// ---------------------------------------------------------------------------

TEST(ExporterHttp, ServesOnlyMetricsAndTheIndexWithinBounds) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--top", "5"});
  ASSERT_NE(port, 0) << "tavostat did not say where it listens";

  HttpReply text = get(port, "/metrics");
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(text.body.find("tavo_process_cpu_seconds_total{groupname=\"kernel_task\",mode="),
            std::string::npos);
  if (access(kPromtool, X_OK) == 0) {
    EXPECT_EQ(promtool_check(text.body), "");
  }

  HttpReply om = get(port, "/metrics",
                     "Accept: application/openmetrics-text;version=1.0.0,text/plain;"
                     "version=0.0.4;q=0.5\r\n");
  ASSERT_EQ(om.status, 200);
  EXPECT_EQ(om.header("Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_TRUE(om.body.size() > 6 && om.body.substr(om.body.size() - 6) == "# EOF\n");

  HttpReply head =
      http_exchange(port, "HEAD /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  HttpReply index = get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"/metrics\""), std::string::npos);

  const struct {
    const char* what;
    std::string request;
    int want;
  } refused[] = {
      {"another path", "GET /metrics/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404},
      {"a query on another path", "GET /debug?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       404},
      {"a method other than GET or HEAD",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
      {"a body",
       "GET /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: "
       "close\r\n\r\nhello",
       413},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http_exchange(port, c.request).status, c.want);
  }
  // Headers past the per-connection memory: refused, not buffered.
  std::string huge = "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(64 * 1024, 'a') +
                     "\r\nConnection: close\r\n\r\n";
  HttpReply big = http_exchange(port, huge);
  EXPECT_TRUE(big.status == 0 || big.status == 413 || big.status == 431) << big.status;

  // More connections than the bound, each with half a request: all but one
  // peer's share are closed at once (each newer one takes the place of the
  // oldest), the others at the request deadline, without the client doing
  // anything.
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    (void)!send(fd, "GET /metrics HTTP/1.1\r\nHost:", 29, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::vector<bool> done(held.size(), false);
  auto count_closed = [&] {
    size_t closed = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      if (!done[i]) {
        pollfd p{held[i], POLLIN, 0};
        char c;
        if (poll(&p, 1, 0) == 1 && recv(held[i], &c, 1, MSG_DONTWAIT) <= 0) done[i] = true;
      }
      closed += done[i] ? 1 : 0;
    }
    return closed;
  };
  int64_t deadline = now_ms() + 8000;
  while (count_closed() < held.size() - 16 && now_ms() < deadline) pause_ms(20);
  EXPECT_GE(count_closed(), held.size() - 16) << "connections past the bound were kept open";
  deadline = now_ms() + 40000;
  while (count_closed() < held.size() && now_ms() < deadline) pause_ms(50);
  EXPECT_EQ(count_closed(), held.size()) << "idle half-requests were kept open";
  for (int fd : held) close(fd);
  // Once they are gone, scrapes are served again.
  int status = 0;
  deadline = now_ms() + 30000;
  while (status != 200 && now_ms() < deadline) {
    status = get(port, "/metrics").status;
    if (status != 200) pause_ms(100);
  }
  EXPECT_EQ(status, 200);
  int ended = tool->stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
}

// One local user holding every connection it can, each with a request it
// never finishes, neither shuts a scraper out nor ends a kept connection:
// the scraper is answered, its kept connection outlives the deadline that
// closes a slow request (however often that one sends), and answers again.
TEST(ExporterHttp, ScrapesGetThroughWhileSlowPeersHoldConnections) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--top", "5"});
  ASSERT_NE(port, 0) << "tavostat did not say where it listens";
  SlowPeers slow(port, two_slow_addresses(), 300);
  int64_t deadline = now_ms() + 20000;
  while (slow.connected() < 16 && now_ms() < deadline) pause_ms(20);
  ASSERT_GE(slow.connected(), 16);

  int kept = connect_from("127.0.0.1", port);
  ASSERT_GE(kept, 0);
  timeval tv{30, 0};
  setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  HttpReply first = get_kept(kept, "/metrics");
  ASSERT_EQ(first.status, 200) << "the scrape was shut out";
  EXPECT_NE(first.header("Connection"), "close");

  int probe = connect_from("127.0.0.12", port);
  ASSERT_GE(probe, 0);
  (void)!send(probe, kRequestLine.data(), kRequestLine.size(), MSG_NOSIGNAL);
  bool probe_closed = false;
  deadline = now_ms() + 30000;
  while (!(probe_closed = closed_by_server(probe)) && now_ms() < deadline) {
    (void)!send(probe, kSlowHeader.data(), kSlowHeader.size(), MSG_NOSIGNAL);
    pause_ms(200);
  }
  EXPECT_TRUE(probe_closed) << "a request that never ends was kept open";
  EXPECT_FALSE(closed_by_server(kept)) << "the kept connection was closed while idle";
  HttpReply second = get_kept(kept, "/metrics");
  EXPECT_EQ(second.status, 200);
  // They came before the probe, so their deadline passed first.
  deadline = now_ms() + 10000;
  while (slow.closed() == 0 && now_ms() < deadline) pause_ms(20);
  EXPECT_GT(slow.closed(), 0) << "the slow peers were only kept out, never closed";
  EXPECT_GE(sample(second.body, "tavo_exporter_rejected_connections_total{reason=\"deadline\"}"),
            1.0)
      << second.body.substr(second.body.find("tavo_exporter") == std::string::npos
                                ? 0
                                : second.body.find("tavo_exporter"));
  close(probe);
  close(kept);
  int ended = tool->stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
}

// Hundreds of connections turned away make at most a line or two on standard
// error (none under -q), and every one is counted in the metrics.
TEST(ExporterHttp, TurnedAwayConnectionsAreCountedNotShoutedAbout) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  constexpr int kConnections = 300;
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "without -q");
    std::string err_path =
        (std::filesystem::temp_directory_path() / ("tavo_door_err_" + std::to_string(getpid())))
            .string();
    std::optional<Process> tool;
    std::vector<std::string> args = {"--top", "5"};
    if (quiet) args.push_back("-q");
    uint16_t port = start_exporter(tool, args, err_path);
    ASSERT_NE(port, 0);
    int64_t begin = now_ms();
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      int fd = connect_from("127.0.0.20", port);
      if (fd >= 0) fds.push_back(fd);
    }
    ASSERT_EQ(fds.size(), static_cast<size_t>(kConnections));
    // One address holds its share at most: the rest were evicted, oldest
    // first, by those that came after.
    double evicted = -1;
    int64_t deadline = now_ms() + 30000;
    while (now_ms() < deadline) {
      evicted = sample(get(port, "/metrics").body,
                       "tavo_exporter_rejected_connections_total{reason=\"evicted\"}");
      if (evicted >= kConnections - 8) break;
      pause_ms(100);
    }
    EXPECT_GE(evicted, kConnections - 8);
    for (int fd : fds) close(fd);
    int ended = tool->stop();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
    int64_t seconds = (now_ms() - begin) / 1000;
    std::ifstream f(err_path);
    std::string line, text;
    int lines = 0;
    while (std::getline(f, line)) {
      if (line.find("connection") == std::string::npos) continue;
      ++lines;
      text += line + "\n";
    }
    unlink(err_path.c_str());
    if (quiet) {
      EXPECT_EQ(lines, 0) << text;
    } else {
      // A line when it starts, then one per ten seconds at most; as many
      // again for the HTTP library's own messages.
      EXPECT_GE(lines, 1);
      EXPECT_LE(lines, 2 * (2 + seconds / 10)) << text;
    }
  }
}

// Starts that cannot serve end at once and say why.
TEST(ExporterHttp, RefusedStartsSayWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the exporter and to become nobody";
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  char dir[] = "/tmp/tavo_refused_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Status 1 for what the host refuses, 2 for a wrong argument.
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool as_nobody;
    const char* says;
    int status;
  } cases[] = {
      {"a port in use", {"--listen", busy}, false, "cannot listen", 1},
      {"a host that does not resolve",
       {"--listen", "no-such-host.invalid:1"},
       false,
       "cannot resolve",
       1},
      {"a caller without root", {"--listen", "127.0.0.1:0"}, true, "needs root", 1},
      {"a port out of range", {"--listen", "127.0.0.1:99999"}, false, "out of range", 2},
      {"a textfile in no directory",
       {"--textfile", "/nonexistent/tavo.prom"},
       false,
       "cannot create files",
       2},
      {"a textfile that is a directory", {"--textfile", dir}, false, "cannot create files", 2},
      {"-C with the exporter", {"--listen", "127.0.0.1:0", "-C", "x"}, false, "-C", 2},
      {"-u with the exporter", {"--textfile", "/tmp/x.prom", "-u", "0"}, false, "-u", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(err[1], 2);
      if (c.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      std::vector<char*> argv = {const_cast<char*>(kTool.c_str())};
      for (const auto& s : c.args) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(errno == EACCES ? 125 : 127);
    }
    close(err[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    int64_t deadline = now_ms() + 60000;
    while (now_ms() < deadline) {
      pollfd p{err[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if ((n = read(err[0], buf, sizeof buf)) <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    int status = 0;
    if (now_ms() >= deadline) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (c.as_nobody && WIFEXITED(status) && WEXITSTATUS(status) == 125) {
      continue;  // the build tree is not open to nobody: nothing to learn here
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status << "\n"
                                                                      << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
  close(taken);
  rmdir(dir);
}

// A process's traffic is its sockets' sum, not its busiest socket's: four
// loopback connections of 300,000 bytes each show as 1,200,000 bytes sent.
TEST(ExporterHttp, TrafficAddsUpOverEverySocket) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--top", "0", "0.2"});
  ASSERT_NE(port, 0);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  constexpr size_t kEach = 300000;
  std::vector<int> fds;
  std::string chunk(kEach, 'x');
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    fds.push_back(c);
    fds.push_back(s);
    size_t sent = 0;
    std::string sink(65536, '\0');
    while (sent < kEach) {
      ssize_t n = send(c, chunk.data() + sent, kEach - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      while (recv(s, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
      if (n < 0 && errno != EAGAIN) FAIL() << std::strerror(errno);
    }
  }
  // This process's group is its command name.
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  ASSERT_FALSE(comm.empty());
  std::string series = "tavo_process_network_transmit_bytes_total{groupname=\"" + comm + "\"} ";
  double seen = 0;
  std::string body;
  int64_t deadline = now_ms() + 30000;
  while (now_ms() < deadline) {
    body = get(port, "/metrics").body;
    size_t at = body.find(series);
    if (at != std::string::npos) seen = std::atof(body.c_str() + at + series.size());
    if (seen >= 4 * kEach) break;
    pause_ms(100);
  }
  EXPECT_GE(seen, 4.0 * kEach) << "only the busiest socket counted?\n" << body.substr(0, 2000);
  EXPECT_NE(body.find("network_counts=\"all_sockets\""), std::string::npos);
  EXPECT_TRUE(body.find("network=\"sock_diag\"") != std::string::npos ||
              body.find("network=\"bpf+sock_diag\"") != std::string::npos)
      << "the tracker is not named";
  for (int fd : fds) close(fd);
  close(listener);
}

TEST(ExporterTextfile, WrittenEveryIntervalAndValid) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavo_textfile_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "tavo.prom").string();
  {
    Process tool({kTool, "--textfile", path, "0.2"}, false);
    // Two different bodies show that it is rewritten, not written once.
    std::string first, second;
    int64_t deadline = now_ms() + 60000;
    while (now_ms() < deadline) {
      std::ifstream f(path);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string body = ss.str();
      if (!body.empty()) {
        EXPECT_EQ(body.substr(body.size() - 1), "\n") << "a partial file was seen";
        if (first.empty()) {
          first = body;
        } else if (body != first) {
          second = body;
          break;
        }
      }
      pause_ms(50);
    }
    ASSERT_FALSE(second.empty()) << "the textfile was not rewritten";
    EXPECT_EQ(second.find("# EOF"), std::string::npos);
    if (access(kPromtool, X_OK) == 0) {
      EXPECT_EQ(promtool_check(second), "");
    }
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"tavo.prom"});
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// A real Prometheus (started by support/prometheus.h).

// CPU time of a process from /proc, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts `path args...` with `out` as its standard output, as a child with
// the pid `want` (clone3 with set_tid, root only), or with any pid when
// `want` is 0; -1 with errno when that pid cannot be had.
pid_t spawn(pid_t want, const std::string& path, const std::vector<std::string>& args, int out) {
  clone_args ca{};
  ca.exit_signal = SIGCHLD;
  if (want > 0) {
    ca.set_tid = reinterpret_cast<uintptr_t>(&want);
    ca.set_tid_size = 1;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  long pid = syscall(SYS_clone3, &ca, sizeof ca);
  if (pid == 0) {
    dup2(out, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return static_cast<pid_t>(pid);
}

// The wall clock, as Prometheus stamps its samples.
double unix_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The state letter of /proc/<pid>/stat; 0 when it cannot be read.
char process_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Polls `done` every 10 ms for up to 60 s.
template <typename F>
bool wait_for_condition(F done) {
  for (int64_t deadline = now_ms() + 60000; now_ms() < deadline; pause_ms(10))
    if (done()) return true;
  return done();
}

// CPU ticks of a process (user + system), as the kernel reports them.
double cpu_ticks(pid_t pid) { return cpu_seconds(pid) * static_cast<double>(sysconf(_SC_CLK_TCK)); }

// The time of the latest scrape, when it succeeded: timestamp() gives a
// sample's own time only when applied to a selector (to an expression it
// gives the time of the query).
const char* const kLastGoodScrape =
    "timestamp(up{job=\"tavo\"}) and on() (up{job=\"tavo\"} == 1)";

TEST(ExporterPrometheus, ScrapedByPrometheusThroughChurn) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  if (access(kPrometheus, X_OK) != 0)
    GTEST_SKIP() << kPrometheus << " is missing: install Debian's prometheus package";
  // Room in the top for the burner beside whatever else the machine runs
  // (a suite beside this test, a CPU hog on every core), and still far fewer
  // groups than the churn's names.
  constexpr int kTop = 25;
  constexpr int kNames = 50;
  constexpr int kWaves = 10;
  constexpr int kPerWave = 200;

  ScratchDir scratch("tavo_prometheus_");
  const std::filesystem::path& dir = scratch.path;
  // Copies of the spinner under 50 names (the group name is the command name,
  // hence at most 15 bytes), all of this run's own: the exporter sees every
  // process on the machine, another run of this test beside it included.
  const std::string churn_prefix = "tn" + std::to_string(getpid()) + "_";
  const std::string core_name = "tc" + std::to_string(getpid());
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    names.push_back((dir / (churn_prefix + std::to_string(i))).string());
    std::filesystem::copy_file(kSpin, names.back());
    std::filesystem::permissions(names.back(), std::filesystem::perms::owner_all);
  }
  std::string core = (dir / core_name).string();
  std::filesystem::copy_file(kSpin, core);
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);

  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--top", std::to_string(kTop)});
  ASSERT_NE(port, 0);

  std::optional<Process> prom;
  // A pass over the churn takes over a second under a sanitizer on a small,
  // busy machine: a scrape must not time out on it.
  uint16_t prom_port = start_prometheus(prom, dir, port, 2);
  ASSERT_NE(prom_port, 0) << "Prometheus did not become ready";
  PrometheusApi api(prom_port);

  auto wait_for = [&](const std::string& query, auto accept, int timeout_ms) {
    std::optional<double> v;
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      v = api.scalar(query);
      if (v && accept(*v)) break;
      pause_ms(250);
    }
    return v;
  };

  auto up = wait_for(
      "up{job=\"tavo\"}", [](double v) { return v == 1; }, 60000);
  ASSERT_TRUE(up.has_value()) << api.last_reply();
  EXPECT_EQ(*up, 1.0);

  // One child burning a core through the whole run; 2,000 short-lived ones
  // in waves, every wave on the same pids with the same names, burning more
  // and less in turn, so that a reused pid comes back with smaller counters.
  // Each waits, once it has burned, until the exporter has seen it, so that
  // what it used is known: the kernel's figure just before it is killed.
  Process burner({core, "forever"}, false);
  // Chosen pids below the smallest pid_max (32768), spread by our own pid so
  // that tests running beside this one rarely want the same.
  pid_t base = static_cast<pid_t>(16000 + (getpid() % 16) * 1000);
  std::vector<pid_t> pool(kPerWave, 0);
  int reused = 0;
  int spawned = 0;
  double churn_ticks = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kPerWave; ++i) {
      std::vector<std::string> args = {wave % 2 == 0 ? "30" : "10", "hold"};
      const std::string& exe = names[i % kNames];
      pid_t pid = -1;
      if (pool[i] > 0) {
        pid = spawn(pool[i], exe, args, ready[1]);
        if (pid > 0) ++reused;
      }
      for (int tries = 0; pid < 0 && tries < 5; ++tries) {
        pid = spawn(base + i * 5 + tries, exe, args, ready[1]);
      }
      if (pid < 0) pid = spawn(0, exe, args, ready[1]);  // churn without reuse
      ASSERT_GT(pid, 0) << std::strerror(errno);
      pool[i] = pid;
      kids.push_back(pid);
      ++spawned;
    }
    close(ready[1]);
    size_t burned = 0;
    int64_t deadline = now_ms() + 60000;
    while (burned < kids.size() && now_ms() < deadline) {
      pollfd p{ready[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      burned += static_cast<size_t>(n);
    }
    close(ready[0]);
    EXPECT_EQ(burned, kids.size()) << "children did not finish burning";
    for (pid_t k : kids) churn_ticks += cpu_ticks(k);
    // A scrape that succeeded: one that timed out saw nothing.
    double seen_after = unix_seconds() + 1.2;
    auto seen = wait_for(
        kLastGoodScrape, [&](double v) { return v >= seen_after; }, 60000);
    EXPECT_TRUE(seen.has_value()) << api.last_reply();
    for (pid_t k : kids) kill(k, SIGKILL);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
  }
  EXPECT_EQ(spawned, kWaves * kPerWave);
  EXPECT_GE(reused, (kWaves - 1) * kPerWave / 2)
      << "pids were not reused: is clone3 set_tid refused?";

  // What Prometheus stored against what the kernel counted over the same
  // window: the burner is stopped at both ends of it, so that each end is one
  // figure however late a scrape comes or however little CPU the burner got.
  auto stopped_burner_cpu = [&]() {
    kill(burner.pid(), SIGSTOP);
    wait_for_condition([&] { return process_state(burner.pid()) == 'T'; });
    return cpu_seconds(burner.pid());
  };
  auto stored_after_now = [&]() -> std::optional<double> {
    const double after = unix_seconds() + 1.2;  // past a pass that the exporter still serves
    auto seen = wait_for(
        kLastGoodScrape, [&](double v) { return v >= after; }, 60000);
    if (!seen || *seen < after) return std::nullopt;
    const std::string series = "tavo_process_cpu_seconds_total{groupname=\"" + core_name + "\"}";
    // An instant query answers with an older sample of a series that the
    // latest scrape did not have: the burner's must be that scrape's.
    auto stamp = api.scalar("min(timestamp(" + series + "))");
    EXPECT_TRUE(stamp && *stamp >= *seen) << "the burner's group was folded into other";
    return api.scalar("sum(" + series + ")");
  };
  const double cpu1 = stopped_burner_cpu();
  const auto stored1 = stored_after_now();
  ASSERT_TRUE(stored1.has_value()) << api.last_reply();
  kill(burner.pid(), SIGCONT);
  ASSERT_TRUE(wait_for_condition([&] { return cpu_seconds(burner.pid()) >= cpu1 + 1.0; }))
      << "the burner did not get a second of CPU";
  const double cpu2 = stopped_burner_cpu();
  const auto stored2 = stored_after_now();
  ASSERT_TRUE(stored2.has_value()) << api.last_reply();
  kill(burner.pid(), SIGCONT);
  // /proc truncates user and system time to ticks each.
  EXPECT_NEAR(*stored2 - *stored1, cpu2 - cpu1, 3.0 / static_cast<double>(sysconf(_SC_CLK_TCK)))
      << "stored " << *stored1 << " then " << *stored2 << "; the kernel counted " << cpu1
      << " then " << cpu2;
  EXPECT_LE(*stored1, cpu1 + 0.05) << "more than the burner used";

  // resets() drops the metric name: one family at a time. The GPU family is
  // there only on a machine with a GPU.
  const bool gpu = get(port, "/metrics").body.find("\ntavo_process_gpu_seconds_total{") !=
                   std::string::npos;
  for (const char* family :
       {"cpu_seconds", "voluntary_context_switches", "run_queue_wait_seconds", "disk_read_bytes",
        "disk_written_bytes", "major_page_faults", "network_receive_bytes",
        "network_transmit_bytes", "network_receive_packets", "network_transmit_packets",
        "gpu_seconds"}) {
    SCOPED_TRACE(family);
    if (!gpu && std::string(family) == "gpu_seconds") continue;
    auto resets = api.scalar(std::string("sum(resets(tavo_process_") + family + "_total[5m]))");
    ASSERT_TRUE(resets.has_value()) << api.last_reply();
    EXPECT_EQ(*resets, 0.0) << "a counter went down";
  }

  auto most_groups =
      api.scalar("max_over_time(count(tavo_process_cpu_seconds_total{mode=\"user\"})[5m:1s])");
  ASSERT_TRUE(most_groups.has_value()) << api.last_reply();
  EXPECT_LE(*most_groups, kTop + 1);
  EXPECT_GE(*most_groups, kTop) << "more than " << kTop << " groups ran";

  auto most_processes = api.scalar("max_over_time(sum(tavo_processes)[5m:1s])");
  ASSERT_TRUE(most_processes.has_value()) << api.last_reply();
  EXPECT_GE(*most_processes, kPerWave) << "the waves were not seen";

  // Every short-lived process burned its share before it exited, and all of
  // it stays: in its group's series or in "other" (which holds the rest of
  // the machine as well, hence a floor only).
  double churn_burned = churn_ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  auto churn_cpu = api.scalar("sum(max_over_time(tavo_process_cpu_seconds_total{groupname=~\"" +
                              churn_prefix + ".*|other\"}[5m]))");
  ASSERT_TRUE(churn_cpu.has_value()) << api.last_reply();
  EXPECT_GE(*churn_cpu, churn_burned)
      << "scrapes: " << api.scalar("count_over_time(up{job=\"tavo\"}[5m])").value_or(-1)
      << ", failed: " << api.scalar("count_over_time((up{job=\"tavo\"} == 0)[5m:1s])").value_or(-1)
      << ", longest pass: "
      << api.scalar("max_over_time(tavo_scrape_duration_seconds[5m])").value_or(-1)
      << " s, longest scrape: "
      << api.scalar("max_over_time(scrape_duration_seconds{job=\"tavo\"}[5m])").value_or(-1)
      << " s";

  if (access(kPromtool, X_OK) == 0) {
    EXPECT_EQ(promtool_check(get(port, "/metrics").body), "");
  }
  prom->stop();
  int ended = tool->stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
}

// The finding as it was met: slow peers on two loopback addresses, each
// sending a header line every two seconds, while a real Prometheus scrapes
// every second. It must see the exporter up, scrape after scrape.
TEST(ExporterPrometheus, UpWhileSlowPeersHoldConnections) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  if (access(kPrometheus, X_OK) != 0)
    GTEST_SKIP() << kPrometheus << " is missing: install Debian's prometheus package";
  ScratchDir scratch("tavo_slow_peers_");
  const std::filesystem::path& dir = scratch.path;
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--top", "5"});
  ASSERT_NE(port, 0);
  SlowPeers slow(port, two_slow_addresses(), 2000);
  int64_t deadline = now_ms() + 20000;
  while (slow.connected() < 16 && now_ms() < deadline) pause_ms(20);
  ASSERT_GE(slow.connected(), 16);

  std::optional<Process> prom;
  uint16_t prom_port = start_prometheus(prom, dir, port);
  ASSERT_NE(prom_port, 0) << "Prometheus did not become ready";
  PrometheusApi api(prom_port);
  std::optional<double> up;
  deadline = now_ms() + 90000;
  while (now_ms() < deadline) {
    up = api.scalar("sum_over_time(up{job=\"tavo\"}[5m])");
    if (up && *up >= 10) break;
    pause_ms(250);
  }
  ASSERT_TRUE(up.has_value()) << api.last_reply();
  EXPECT_GE(*up, 10.0) << "scrapes: "
                       << api.scalar("count_over_time(up{job=\"tavo\"}[5m])").value_or(-1);
  EXPECT_GT(slow.closed(), 0);
  prom->stop();
  int ended = tool->stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
}

TEST(ExporterTextfile, ACountWritesThatManyTimesThenEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  ScratchDir scratch("tavo_textfile_n_");
  const std::filesystem::path& dir = scratch.path;
  std::string path = (dir / "tavo.prom").string();
  // Each write lands as one rename onto the path. The temporary's creation
  // is watched too: inotify merges an event into an identical one before it.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CREATE), 0);
  Process tool({kTool, "--textfile", path, "0.05", "3"}, false);
  ASSERT_TRUE(wait_for_condition([&] { return tool.ended(); })) << "a run with a count did not end";
  int status = tool.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  int renames = 0;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = read(watch, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && std::string(e->name) == "tavo.prom")
        ++renames;
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  EXPECT_EQ(renames, 3);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("\ntavo_processes{"), std::string::npos);
  if (access(kPromtool, X_OK) == 0) {
    EXPECT_EQ(promtool_check(ss.str()), "");
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"tavo.prom"});
}

// ---------------------------------------------------------------------------
// process-exporter's configuration, against process-exporter itself.

// A process started as `argv` (argv[0] may differ from `path`) in a process
// group of its own, which is killed whole when this goes.
class ProcessTree {
 public:
  ProcessTree(const std::string& path, const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(path.c_str(), args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~ProcessTree() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;
  pid_t pid() const { return pid_; }
  // Whether it has a child yet.
  bool has_child() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                    "/children");
    std::string pids;
    return static_cast<bool>(f >> pids);
  }

 private:
  pid_t pid_ = -1;
};

// Every `family{groupname="..."} N` sample of a scrape with N > 0, by group.
std::map<std::string, double> per_group(const std::string& body, const std::string& family) {
  std::map<std::string, double> out;
  const std::string head = family + "{groupname=\"";
  for (size_t at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
    if (at > 0 && body[at - 1] != '\n') continue;
    size_t begin = at + head.size();
    size_t end = body.find("\"} ", begin);
    if (end == std::string::npos) break;
    double v = std::atof(body.c_str() + end + 3);
    if (v > 0) out[body.substr(begin, end - begin)] = v;
  }
  return out;
}

TEST(ExporterConfig, SameGroupsAndCountsAsProcessExporter) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  if (access(kProcessExporter, X_OK) != 0)
    GTEST_SKIP() << kProcessExporter
                 << " is missing: install Debian's prometheus-process-exporter package";
  ScratchDir scratch("tavo_pe_conf_");
  const std::filesystem::path& dir = scratch.path;
  // Names of this run's own, so that nothing else on the machine matches.
  const std::string id = std::to_string(getpid());
  const std::string sleeper = (dir / ("tvs" + id)).string();  // comm: tvs<pid>
  const std::string shell = (dir / ("tvsh" + id)).string();
  std::filesystem::copy_file("/bin/sleep", sleeper);
  std::filesystem::copy_file("/bin/sh", shell);
  const std::string config = (dir / "pe.yml").string();
  {
    std::ofstream f(config);
    f << "process_names:\n"
      << "  - comm: [tvs" << id << "]\n"
      << "  - name: \"web:{{.ExeBase}}:{{.Matches.port}}\"\n"
      << "    exe: [/opt/tavo" << id << "/web]\n"
      << "    cmdline: ['--port=(?P<port>\\d+)']\n"
      << "  - name: \"worker-{{.Matches.q}}-{{.Comm}}\"\n"
      << "    exe: [tvworker" << id << "]\n"
      << "    cmdline: ['--queue=(?P<q>\\w+)', 'sleep']\n"
      << "  - name: \"{{.ExeFull}}@{{.Username}}\"\n"
      << "    cmdline: ['marker" << id << "']\n";
  }
  // Shells whose script forks a sleep: the sleep matches no rule and joins
  // its parent's group (process-exporter's -children, on by default).
  const std::string script = "sleep 600; :";
  std::vector<std::unique_ptr<ProcessTree>> trees;
  trees.push_back(std::make_unique<ProcessTree>(
      shell, std::vector<std::string>{"/opt/tavo" + id + "/web", "-c", script, "--port=" + id}));
  trees.push_back(std::make_unique<ProcessTree>(
      shell, std::vector<std::string>{"tvworker" + id, "-c", script, "--queue=mail"}));
  trees.push_back(std::make_unique<ProcessTree>(
      shell, std::vector<std::string>{"tvworker" + id, "-c", script, "--queue=report"}));
  trees.push_back(std::make_unique<ProcessTree>(
      shell, std::vector<std::string>{"/opt/tavo" + id + "/web", "-c", script, "--port=x"}));
  trees.push_back(std::make_unique<ProcessTree>(
      shell, std::vector<std::string>{"/srv/marker" + id, "-c", script}));
  trees.push_back(std::make_unique<ProcessTree>(sleeper, std::vector<std::string>{"a", "600"}));
  trees.push_back(std::make_unique<ProcessTree>(sleeper, std::vector<std::string>{"b", "600"}));
  for (const auto& t : trees) {
    if (t->pid() == trees.back()->pid() || t->pid() == trees[trees.size() - 2]->pid()) continue;
    ASSERT_TRUE(wait_for_condition([&] { return t->has_child(); }));
  }
  // Both see the processes once they are all in place.
  std::optional<Process> peer;
  uint16_t peer_port = 0;
  for (int attempt = 0; attempt < 3 && peer_port == 0; ++attempt) {
    uint16_t p = free_port();
    peer.emplace(std::vector<std::string>{kProcessExporter, "-config.path", config,
                                          "-web.listen-address",
                                          "127.0.0.1:" + std::to_string(p)},
                 false, (dir / "pe.log").string());
    if (wait_for_condition([&] {
          return get(p, "/metrics").status == 200 || waitpid(peer->pid(), nullptr, WNOHANG) != 0;
        }) &&
        get(p, "/metrics").status == 200)
      peer_port = p;
  }
  ASSERT_NE(peer_port, 0) << "process-exporter did not start";
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"--config", config, "-n", "0"});
  ASSERT_NE(port, 0);

  auto theirs = per_group(get(peer_port, "/metrics").body, "namedprocess_namegroup_num_procs");
  auto ours = per_group(get(port, "/metrics").body, "tavo_processes");
  const std::map<std::string, double> want = {
      {"a", 1},  // a comm rule without a name: argv[0]'s base
      {"b", 1},
      {"web:web:" + id, 2},
      {"worker-mail-tvsh" + id.substr(0, 11), 2},
      {"worker-report-tvsh" + id.substr(0, 11), 2},
      {"/srv/marker" + id + "@root", 2},
  };
  EXPECT_EQ(theirs, want) << "process-exporter itself differs from what this test expects";
  EXPECT_EQ(ours, theirs);
}

// ---------------------------------------------------------------------------
// Least privilege.

// The capability sets of a thread's status file, by field ("CapEff").
uint64_t capability_field(const std::string& status_path, const std::string& field) {
  std::ifstream f(status_path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ull;
}

// Family names (# TYPE lines) and group names of a scrape.
std::set<std::string> families(const std::string& body) {
  std::set<std::string> out;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) out.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  return out;
}

// Command names of the processes that live now and whose names are plain
// printable text, by pid and start time (a pid alone may be reused).
std::map<std::pair<int, std::string>, std::string> live_comms() {
  std::map<std::pair<int, std::string>, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields(20);
    for (auto& f : fields) rest >> f;  // fields 3 to 22
    // Kernel threads (children of kthreadd) and zombies are in no group.
    if (fields[0] == "Z" || fields[1] == "2" || name == "2") continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    bool plain = !comm.empty();
    for (char c : comm) plain = plain && c > ' ' && c < 127 && c != '\\' && c != '"';
    if (plain) out[{std::stoi(name), fields[19]}] = comm;
  }
  return out;
}

constexpr uint64_t bit(int cap) { return 1ull << cap; }
// The set the exporter keeps after start-up (numbers from linux/capability.h).
constexpr int kNetAdmin = 12, kSysPtrace = 19, kDacReadSearch = 2, kSysAdmin = 21;
constexpr int kBpf = 39, kPerfmon = 38;

TEST(ExporterCapabilities, TheMinimalSetGivesTheSameSeriesAsRootAndStartUpOnesGo) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  const char* const kSetpriv = "/usr/bin/setpriv";
  if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " is missing (util-linux)";
  ScratchDir scratch("tavo_caps_");
  const std::filesystem::path& dir = scratch.path;
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // A process of another user with loopback traffic: its sockets and its
  // /proc files are what a capability short of the set would lose.
  const std::string talker = (dir / ("tvcap" + std::to_string(getpid()))).string();
  std::filesystem::copy_file("/usr/bin/python3", talker);
  std::filesystem::permissions(talker, std::filesystem::perms::all);
  ProcessTree other(kSetpriv,
                    {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", talker, "-c",
                     "import socket,time\n"
                     "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
                     "c=socket.create_connection(s.getsockname()); a,_=s.accept()\n"
                     "while True:\n  c.send(b'x'*1000); a.recv(65536); time.sleep(0.01)\n"});
  const std::string group = "tvcap" + std::to_string(getpid()).substr(0, 10);
  ASSERT_TRUE(wait_for_condition([&] {
    std::string comm;
    std::getline(std::ifstream("/proc/" + std::to_string(other.pid()) + "/comm"), comm);
    return comm == group.substr(0, 15);
  }));

  const std::vector<std::string> minimal = {
      kSetpriv, "--bounding-set=-all,+bpf,+perfmon,+net_admin,+sys_ptrace,+dac_read_search",
      "--inh-caps=-all", "--ambient-caps=-all", "--"};
  std::optional<Process> as_root, least;
  uint16_t root_port = start_exporter(as_root, {"-n", "0", "0.2"});
  uint16_t least_port = start_exporter(least, {"-n", "0", "0.2"}, "", minimal);
  ASSERT_NE(root_port, 0);
  ASSERT_NE(least_port, 0);

  const std::string sent = "tavo_process_network_transmit_bytes_total{groupname=\"" + group + "\"}";
  std::string root_body, least_body;
  // Traffic counting starts with each exporter: wait until both have some.
  ASSERT_TRUE(wait_for_condition([&] {
    root_body = get(root_port, "/metrics").body;
    least_body = get(least_port, "/metrics").body;
    return sample(root_body, sent) > 0 && sample(least_body, sent) > 0;
  })) << "root: " << sample(root_body, sent) << ", minimal: " << sample(least_body, sent);
  // Scrapes whose passes both begin after the first look at /proc (a
  // scrape within nine tenths of the interval gets the pass before).
  auto before = live_comms();
  pause_ms(250);
  root_body = get(root_port, "/metrics").body;
  least_body = get(least_port, "/metrics").body;
  auto after = live_comms();

  EXPECT_EQ(families(least_body), families(root_body));
  auto root_groups = per_group(root_body, "tavo_processes");
  auto least_groups = per_group(least_body, "tavo_processes");
  EXPECT_EQ(least_groups[group], 1);
  EXPECT_EQ(root_groups[group], 1);
  // A process that lived through both scrapes is in its group in both (a
  // process the minimal set could not read would be "unknown" there). Both
  // name a process when they first see it: one renamed without an exec
  // since may be in neither.
  for (const auto& [instance, comm] : before) {
    auto same = after.find(instance);
    if (same == after.end() || same->second != comm) continue;
    EXPECT_EQ(least_groups.count(comm), root_groups.count(comm)) << comm;
  }
  auto build_info = [](const std::string& body) {
    size_t at = body.find("\ntavo_exporter_build_info{");
    return at == std::string::npos ? std::string() : body.substr(at, body.find('}', at) - at);
  };
  EXPECT_EQ(build_info(least_body), build_info(root_body));
  EXPECT_NE(build_info(root_body), "");

  // After start-up both keep only what later passes use, the serving
  // threads included; passes go on counting.
  const uint64_t runtime = bit(kNetAdmin) | bit(kSysPtrace) | bit(kDacReadSearch);
  const struct {
    const char* what;
    pid_t pid;
    uint64_t want;
  } runs[] = {{"root", as_root->pid(), runtime | bit(kSysAdmin)},
              {"the minimal set", least->pid(), runtime}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    std::string proc = "/proc/" + std::to_string(r.pid);
    EXPECT_EQ(capability_field(proc + "/status", "CapEff"), r.want);
    EXPECT_EQ(capability_field(proc + "/status", "CapPrm"), r.want);
    EXPECT_EQ(capability_field(proc + "/status", "NoNewPrivs"), 1u);
    EXPECT_EQ(capability_field(proc + "/status", "CapEff") & (bit(kBpf) | bit(kPerfmon)), 0u);
  }
  double first = sample(least_body, sent);
  EXPECT_TRUE(wait_for_condition([&] {
    return sample(get(least_port, "/metrics").body, sent) > first;
  })) << "passes after the drop stopped counting";
  int ended = least->stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
}

// ---------------------------------------------------------------------------
// The dashboard's queries, against a real Prometheus scraping the exporter.

// The JSON string values of every `"key": "..."` in `text`, unescaped.
std::vector<std::string> json_strings(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  const std::string head = "\"" + key + "\": \"";
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::string v;
    for (size_t i = at + head.size(); i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      v += text[i];
    }
    out.push_back(v);
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

TEST(ExporterDashboard, EveryQueryRunsAgainstARealPrometheus) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  if (access(kPrometheus, X_OK) != 0)
    GTEST_SKIP() << kPrometheus << " is missing: install Debian's prometheus package";
  std::ifstream f(std::string(TAVO_SOURCE_DIR) + "/deploy/grafana/tavostat-dashboard.json");
  std::string dashboard((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> exprs = json_strings(dashboard, "expr");
  ASSERT_GE(exprs.size(), 10u);
  // Variables as Grafana fills them: "All" is the regex .*, the rate window
  // a few scrapes long.
  for (const auto& q : json_strings(dashboard, "query")) {
    if (q.rfind("label_values(", 0) != 0) continue;
    std::string inner = q.substr(13, q.rfind(',') - 13);
    exprs.push_back("count(" + inner + ")");
  }
  ScratchDir scratch("tavo_dashboard_");
  std::optional<Process> tool;
  uint16_t port = start_exporter(tool, {"0.5"});
  ASSERT_NE(port, 0);
  std::optional<Process> prom;
  uint16_t prom_port = start_prometheus(prom, scratch.path, port);
  ASSERT_NE(prom_port, 0) << "Prometheus did not become ready";
  PrometheusApi api(prom_port);
  ASSERT_TRUE(wait_for_condition([&] {
    return api.scalar("count_over_time(up{job=\"tavo\"}[1m])").value_or(0) >= 4;
  })) << api.last_reply();
  const std::string families_here = get(port, "/metrics").body;
  for (const auto& raw : exprs) {
    std::string expr = replace_all(raw, "$instance", ".*");
    expr = replace_all(expr, "$groupname", ".*");
    expr = replace_all(expr, "$__rate_interval", "10s");
    SCOPED_TRACE(expr);
    HttpReply r = api.query(expr);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"status\":\"success\""), std::string::npos) << r.body;
    // A family the exporter publishes here answers; only those that a
    // machine without a GPU or an energy source lacks may be absent.
    size_t name_at = expr.find("tavo_");
    std::string family = expr.substr(name_at, expr.find_first_of("{[(), ", name_at) - name_at);
    if (families_here.find("\n" + family + "{") == std::string::npos &&
        families_here.find("\n" + family + " ") == std::string::npos) {
      EXPECT_TRUE(family == "tavo_process_gpu_seconds_total" ||
                  family == "tavo_process_energy_joules_total")
          << family << " is no family the exporter publishes";
      continue;
    }
    // A rate needs two samples in its window: a loaded machine may not have
    // scraped them yet when the first query comes. Asked again, bounded.
    wait_for_condition([&] {
      if (r.body.find("\"result\":[]") == std::string::npos) return true;
      r = api.query(expr);
      return false;
    });
    EXPECT_EQ(r.body.find("\"result\":[]"), std::string::npos) << "no answer: " << r.body;
  }
}

// Short-lived children that end between two scrapes, and between two passes:
// their group's CPU counter holds what they used, from their final counts.
TEST(ExporterHttp, AGroupsCounterHoldsTheCpuOfChildrenThatExited) {
  if (geteuid() != 0) GTEST_SKIP() << "the exporter samples every process and needs root";
  // Short enough to be its own command name: taskstats gives no other for
  // a process no pass listed.
  const std::string name = "ended_" + std::to_string(getpid());
  const std::string path = std::string(TAVO_TEST_BINARY_DIR) + "/tests/cli/" + name;
  std::filesystem::copy_file(kSpin, path, std::filesystem::copy_options::overwrite_existing);
  std::optional<Process> tool;
  // Passes every 2 s, scraped only at the end.
  uint16_t port = start_exporter(tool, {"--top", "0", "2"});
  ASSERT_NE(port, 0);
  double used = 0;
  for (int i = 0; i < 5; ++i) {
    pid_t child = fork();
    if (child == 0) {
      execl(path.c_str(), name.c_str(), "40", "50", static_cast<char*>(nullptr));
      _exit(127);
    }
    rusage ru{};
    ASSERT_EQ(wait4(child, nullptr, 0, &ru), child);
    used += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  std::filesystem::remove(path);
  ASSERT_GE(used, 0.19);
  const std::string user = "tavo_process_cpu_seconds_total{groupname=\"" + name + "\",mode=\"";
  double counted = 0;
  std::string body;
  // The pass after their exits comes within one interval, scraped or not.
  int64_t deadline = now_ms() + 30000;
  while (now_ms() < deadline) {
    body = get(port, "/metrics").body;
    counted = 0;
    for (const char* mode : {"user", "system"}) {
      size_t at = body.find(user + mode + "\"} ");
      if (at != std::string::npos)
        counted += std::atof(body.c_str() + at + user.size() + std::strlen(mode) + 3);
    }
    if (counted >= used - 5 * 0.013) break;
    pause_ms(200);
  }
  // A machine busy enough to overrun the exit watch between two passes
  // loses exits, and says so: only then may the count fall short.
  const size_t lost_at = body.find("\ntavo_exits_lost_total ");
  ASSERT_NE(lost_at, std::string::npos) << body.substr(0, 3000);
  if (std::atof(body.c_str() + lost_at + 23) == 0) {
    EXPECT_GE(counted, used - 5 * 0.013) << body.substr(0, 3000);
  }
  EXPECT_LE(counted, used + 0.01);
}

}  // namespace
