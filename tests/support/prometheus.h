// Child processes, a bare HTTP/1.1 client over loopback and a real
// Prometheus for the tests that run the tool against one: every wait
// bounded, every process stopped and reaped, every directory removed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavo::testing {

inline const char* const kPrometheus = "/usr/bin/prometheus";
inline const char* const kPromtool = "/usr/bin/promtool";

inline int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

inline void pause_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// A child process, ended (SIGTERM, then SIGKILL) and reaped when this goes.
class Process {
 public:
  // `stderr_path`, when given, takes its standard error.
  Process(const std::vector<std::string>& argv, bool capture_stdout,
          const std::string& stderr_path = "") {
    int out[2] = {-1, -1};
    if (capture_stdout && pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (capture_stdout) dup2(out[1], 1);
      if (!stderr_path.empty()) {
        int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
      }
      int devnull = open("/dev/null", O_WRONLY);
      if (!capture_stdout) dup2(devnull, 1);
      if (argv[0] == kPrometheus) dup2(devnull, 2);  // its log is long
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (capture_stdout) {
      close(out[1]);
      out_ = out[0];
    }
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard output until a line holding `marker` comes, within
  // `timeout_ms`; that line, or nothing.
  std::optional<std::string> line_with(const std::string& marker, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      size_t at = text_.find(marker);
      if (at != std::string::npos) {
        size_t begin = text_.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = text_.find('\n', at);
        if (end != std::string::npos) return text_.substr(begin, end - begin);
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      text_.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Whether it has ended by itself; then it is reaped, and stop() gives its
  // wait status.
  bool ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return true;
  }

  // SIGTERM, then SIGKILL if it has not ended within 10 s; its wait status.
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int64_t deadline = now_ms() + 10000;
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (now_ms() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      pause_ms(20);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string text_;
};

// A directory of this run's own under the temporary directory, removed with
// all it holds when this goes.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& prefix)
      : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(getpid()))) {
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// A connection to `port` from `source` (any 127.x.y.z; null: the kernel
// picks), each send and receive bounded by `timeout_s`; -1 when refused.
inline int connect_loopback(uint16_t port, const char* source, int timeout_s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int connect_to(uint16_t port) { return connect_loopback(port, nullptr, 30); }

struct HttpReply {
  int status = 0;  // 0: no reply
  std::string head, body;
  std::string header(const std::string& name) const {
    std::string lower_head = head;
    for (auto& c : lower_head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + name + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return {};
    size_t begin = at + key.size();
    size_t end = head.find("\r\n", begin);
    std::string v = head.substr(begin, end - begin);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

// Sends `request` whole and reads until the server closes.
inline HttpReply http_exchange(uint16_t port, const std::string& request) {
  HttpReply r;
  int fd = connect_to(port);
  if (fd < 0) return r;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.", 0) != 0 || split == std::string::npos) return r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

inline HttpReply get(uint16_t port, const std::string& target, const std::string& extra = "") {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                                 "Connection: close\r\n\r\n");
}

// ---------------------------------------------------------------------------
// A real Prometheus.

// Prometheus's HTTP API, instant queries.
class PrometheusApi {
 public:
  explicit PrometheusApi(uint16_t port) : port_(port) {}

  // The value of a query that gives one number, at `time` (Unix seconds;
  // empty: now); nullopt when it gives none.
  std::optional<double> scalar(const std::string& query, const std::string& time = "") {
    HttpReply r = get(port_, "/api/v1/query?query=" + encode(query) +
                                 (time.empty() ? "" : "&time=" + encode(time)));
    last_ = r.body;
    if (r.status != 200 || r.body.find("\"status\":\"success\"") == std::string::npos)
      return std::nullopt;
    size_t at = r.body.find("\"value\":[");
    if (at == std::string::npos) return std::nullopt;
    size_t quote = r.body.find('"', r.body.find(',', at));
    if (quote == std::string::npos) return std::nullopt;
    return std::strtod(r.body.c_str() + quote + 1, nullptr);
  }
  const std::string& last_reply() const { return last_; }
  // The whole reply of an instant query.
  HttpReply query(const std::string& expr) {
    return get(port_, "/api/v1/query?query=" + encode(expr));
  }

 private:
  static std::string encode(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
        out += static_cast<char>(c);
      } else {
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  uint16_t port_;
  std::string last_;
};

// A loopback port nothing listens on right now.
inline uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Starts Prometheus with `config` (its configuration file's text) and its
// storage in `data` (blocks put there before are loaded), its files under
// `dir`, on a free loopback port; the port of its API, or 0. Bounded: a
// Prometheus not ready within a minute is stopped.
inline uint16_t start_prometheus_with(std::optional<Process>& prom,
                                      const std::filesystem::path& dir, const std::string& config,
                                      const std::filesystem::path& data) {
  const std::string config_path = (dir / "prometheus.yml").string();
  std::ofstream(config_path) << config;
  // The port is picked before Prometheus binds it: on a clash, try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint16_t p = free_port();
    prom.emplace(std::vector<std::string>{kPrometheus, "--config.file=" + config_path,
                                          "--storage.tsdb.path=" + data.string(),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(p)},
                 false);
    int64_t deadline = now_ms() + 60000;
    while (now_ms() < deadline) {
      if (get(p, "/-/ready").status == 200) return p;
      if (waitpid(prom->pid(), nullptr, WNOHANG) != 0) break;  // it failed to start
      pause_ms(100);
    }
    prom.reset();
  }
  return 0;
}

// Starts Prometheus scraping 127.0.0.1:`target` every `interval_s` seconds
// as job "tavo", its files under `dir`; the port of its API, or 0.
inline uint16_t start_prometheus(std::optional<Process>& prom, const std::filesystem::path& dir,
                                 uint16_t target, int interval_s = 1) {
  std::ostringstream config;
  config << "global:\n  scrape_interval: " << interval_s << "s\n  scrape_timeout: " << interval_s
         << "s\n"
         << "scrape_configs:\n  - job_name: tavo\n    static_configs:\n"
         << "      - targets: ['127.0.0.1:" << target << "']\n";
  return start_prometheus_with(prom, dir, config.str(), dir / "data");
}

}  // namespace tavo::testing
