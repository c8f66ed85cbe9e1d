// The cost of one scrape of `tavostat --listen` beside Debian's
// prometheus-process-exporter scraping the same machine, over a population of
// idle processes, with the default name rule and with the same 20 rules for
// both: CPU of the exporter process per scrape (user + system, all
// its threads, from /proc), wall time, series and bytes per scrape.
//
//   exporter_bench [population [scrapes]]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

const std::string kTool = std::string(TAVO_BINARY_DIR) + "/cli/tavostat";
const char* const kPeer = "/usr/bin/prometheus-process-exporter";

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  // The first line of standard output holding `marker`, within 60 s.
  std::optional<std::string> line_with(const std::string& marker) {
    double deadline = bench::now_ns() + 60e9;
    while (bench::now_ns() < deadline) {
      size_t at = text_.find(marker);
      if (at != std::string::npos && text_.find('\n', at) != std::string::npos)
        return text_.substr(at, text_.find('\n', at) - at);
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      text_.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The body of GET /metrics, or empty.
std::string scrape(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string all;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  size_t split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 200", 0) != 0 || split == std::string::npos) return {};
  return all.substr(split + 4);
}

// User + system seconds of a process and all its threads.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t series_in(const std::string& body) {
  size_t n = 0;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#') ++n;
  }
  return n;
}

uint16_t free_port() {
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

struct Target {
  std::string label;
  pid_t pid = -1;
  uint16_t port = 0;
  bool ok = true;
  int failed = 0;  // scrapes that did not answer 200
  double cpu_s = 0, wall_ns = 0;
  size_t series = 0, bytes = 0;
};

// Processes on the machine now.
size_t processes_now() {
  size_t n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    }
    closedir(d);
  }
  return n;
}

// Scrapes the targets in turn, so that each sees the same machine (other
// work comes and goes), with a pause between rounds longer than tavostat's
// interval, so that every scrape of it makes a pass.
size_t measure(std::vector<Target>& targets, int scrapes) {
  // Warm-up: caches filled, first pass done. A peer may answer an error
  // while processes come and go: a few tries before giving up on it.
  for (auto& t : targets) {
    int good = 0;
    for (int i = 0; i < 6 && good < 2; ++i) good += scrape(t.port).empty() ? 0 : 1;
    t.ok = good == 2;
  }
  size_t procs = 0;
  for (int i = 0; i < scrapes; ++i) {
    procs += processes_now();
    for (auto& t : targets) {
      if (!t.ok) continue;
      double cpu0 = cpu_seconds(t.pid);
      double t0 = bench::now_ns();
      std::string body = scrape(t.port);
      t.wall_ns += bench::now_ns() - t0;
      t.cpu_s += cpu_seconds(t.pid) - cpu0;
      if (body.empty()) {
        ++t.failed;  // its cost counts all the same
        continue;
      }
      t.series = series_in(body);
      t.bytes = body.size();
    }
    pollfd none{-1, 0, 0};
    poll(&none, 0, 30);
  }
  return procs / static_cast<size_t>(scrapes);
}

// A configuration file for both exporters; its path, or empty.
std::string write_config(const std::string& yaml) {
  char path[] = "/tmp/tavo_peer_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  (void)!write(fd, yaml.data(), yaml.size());
  close(fd);
  return path;
}

// One group per process name, as tavostat's default.
const char* const kDefaultRules =
    "process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n    - '.+'\n";

// 20 rules of every kind a fleet's file holds, the last the catch-all, so
// that every process goes through all the others first.
std::string twenty_rules() {
  std::string y = "process_names:\n";
  const char* comms[] = {"sshd", "cron", "systemd-journal", "rsyslogd", "dbus-daemon", "chronyd"};
  for (const char* c : comms) y += std::string("  - comm: [") + c + ", " + c + "-x]\n";
  const char* exes[] = {"postgres", "/usr/sbin/nginx", "redis-server", "/usr/bin/dockerd",
                        "containerd", "/usr/local/bin/node_exporter"};
  for (const char* e : exes) y += std::string("  - exe: [") + e + "]\n";
  const char* cmdlines[] = {
      "    name: \"java:{{.Matches.jar}}\"\n    cmdline: ['java .*-jar (?P<jar>[^ /]+)\\.jar']\n",
      "    name: \"py:{{.Matches.mod}}\"\n    cmdline: ['python3? -m (?P<mod>[\\w.]+)']\n",
      "    name: \"{{.ExeBase}}:{{.Matches.cfg}}\"\n    cmdline: ['--config[= ](?P<cfg>\\S+)']\n",
      "    name: \"worker-{{.Matches.q}}\"\n    cmdline: ['--queue=(?P<q>\\w+)', 'worker']\n",
      "    name: \"{{.Username}}-shell\"\n    cmdline: ['^-?(ba|z|da)sh( |$)']\n",
      "    name: \"gunicorn:{{.Matches.app}}\"\n    cmdline: ['gunicorn.* (?P<app>\\w+):app']\n",
      "    name: \"node:{{.Matches.js}}\"\n    cmdline: ['node (?P<js>\\S+\\.js)']\n",
  };
  for (const char* c : cmdlines) y += std::string("  -\n") + c;
  y += "  - name: \"{{.Comm}}\"\n    cmdline: ['.+']\n";
  return y;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::puts("exporter_bench: needs root (a whole-system pass)");
    return 0;
  }
  const auto [population, scrapes] = bench::pass_args(argc, argv);
  bench::IdlePopulation idle(population);
  std::printf("population: %zu idle processes started; %d scrapes each\n", idle.size(), scrapes);

  // An interval shorter than the time between scrapes: every scrape makes a
  // pass, as it would at a scrape interval of a second or more.
  std::vector<Target> targets;
  std::string config = write_config(kDefaultRules);
  std::string rules20 = write_config(twenty_rules());
  std::vector<std::unique_ptr<Child>> tools;
  const struct {
    const char* label;
    std::vector<std::string> extra;
  } ours[] = {
      {"tavostat --listen (group by name, --top 50)", {}},
      {"tavostat --listen --config (20 rules)", {"--config", rules20}},
  };
  for (const auto& k : ours) {
    std::vector<std::string> args = {kTool, "--listen", "127.0.0.1:0", "0.01"};
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    tools.push_back(std::make_unique<Child>(args));
    auto line = tools.back()->line_with("serving http://127.0.0.1:");
    if (!line) {
      std::printf("exporter_bench: %s did not start\n", k.label);
      return 0;
    }
    targets.push_back({k.label, tools.back()->pid(),
                       static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1))});
  }
  const size_t ours_count = targets.size();

  bool have_peer = access(kPeer, X_OK) == 0 && !config.empty() && !rules20.empty();
  std::vector<std::unique_ptr<Child>> peers;
  if (have_peer) {
    const struct {
      const char* label;
      const std::string& config;
      std::vector<std::string> extra;
    } kinds[] = {
        {"prometheus-process-exporter (defaults)", config, {}},
        {"prometheus-process-exporter -gather-smaps=false -threads=false", config,
         {"-gather-smaps=false", "-threads=false"}},
        {"prometheus-process-exporter (20 rules)", rules20, {}},
    };
    for (const auto& k : kinds) {
      uint16_t peer_port = free_port();
      std::vector<std::string> args = {
          kPeer, "-config.path", k.config,
          "-web.listen-address=127.0.0.1:" + std::to_string(peer_port)};
      args.insert(args.end(), k.extra.begin(), k.extra.end());
      peers.push_back(std::make_unique<Child>(args));
      // Ready once it answers.
      double deadline = bench::now_ns() + 120e9;
      while (bench::now_ns() < deadline && scrape(peer_port).empty()) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 100);
      }
      targets.push_back({k.label, peers.back()->pid(), peer_port});
    }
  } else {
    std::printf("%s is not installed: no peer figures\n", kPeer);
  }
  size_t procs = measure(targets, scrapes);
  if (!config.empty()) unlink(config.c_str());
  if (!rules20.empty()) unlink(rules20.c_str());

  std::printf("processes on the machine: %zu on average\n", procs);
  std::printf("%-64s %9s %9s %11s %8s %10s %7s\n", "exporter", "CPU ms", "wall ms", "CPU us/proc",
              "series", "bytes", "failed");
  for (const auto& t : targets) {
    if (!t.ok) {
      std::printf("%-64s  did not answer\n", t.label.c_str());
      continue;
    }
    double cpu_ms = t.cpu_s * 1e3 / scrapes;
    std::printf("%-64s %9.2f %9.2f %11.2f %8zu %10zu %7d\n", t.label.c_str(), cpu_ms,
                t.wall_ns / 1e6 / scrapes, cpu_ms * 1e3 / static_cast<double>(procs), t.series,
                t.bytes, t.failed);
  }
  // Each of ours against each peer; the one with the 20 rules against the
  // peer with the same rules is the figure to watch (goal: at most 0.05).
  for (size_t o = 0; o < ours_count; ++o) {
    for (size_t i = ours_count; i < targets.size(); ++i) {
      if (targets[o].ok && targets[i].ok && targets[i].cpu_s > 0)
        std::printf("CPU per scrape, %s / %s: %.3f\n", targets[o].label.c_str(),
                    targets[i].label.c_str(), targets[o].cpu_s / targets[i].cpu_s);
    }
  }
  return 0;
}
