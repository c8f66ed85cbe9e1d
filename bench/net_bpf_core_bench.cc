// What the socket-traffic BPF programs cost a busy UDP sender on loopback:
// the same sender with the programs loaded and not loaded, in alternating
// rounds of one run, at full speed and paced near 100,000 datagrams/s (CPU
// time per datagram there), and the programs' own time from the kernel's BPF
// statistics (kernel.bpf_stats_enabled, set for the run and restored).
//
// Needs root. Run: net_bpf_core_bench [datagrams per round] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/linux/network/sock_traffic.h"

namespace {

using tavo::host::linux_backend::SockTraffic;

double now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Rate {
  double per_second;      // datagrams sent per second
  double cpu_ns_per_dgm;  // sender thread's CPU time per datagram
};

// Sends `n` datagrams of 100 bytes to a socket that a second thread drains;
// `pace` datagrams per second, or as fast as it goes when 0.
Rate send_round(int n, double pace) {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(rx, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100'000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[256];
    while (!stop.load(std::memory_order_relaxed)) {
      ssize_t r = recv(rx, buf, sizeof buf, 0);
      (void)r;
    }
  });
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  connect(tx, reinterpret_cast<sockaddr*>(&a), len);
  char buf[100] = {};
  const double t0 = now_ns(), c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < n; ++i) {
    if (send(tx, buf, sizeof buf, 0) < 0) --i;
    if (pace > 0) {
      const double due = t0 + (i + 1) * 1e9 / pace;
      while (now_ns() < due) {
      }
    }
  }
  const double t1 = now_ns(), c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
  stop = true;
  drain.join();
  close(tx);
  close(rx);
  // The pacing loop spins on the CPU: its time is the wait, not the sends.
  return {n / ((t1 - t0) / 1e9), pace > 0 ? 0 : (c1 - c0) / n};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string read_sysctl(const char* path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

void write_sysctl(const char* path, const std::string& v) { std::ofstream(path) << v << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "net_bpf_core_bench: needs root\n");
    return 1;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 200'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  constexpr const char* kStats = "/proc/sys/kernel/bpf_stats_enabled";
  const std::string stats_before = read_sysctl(kStats);
  // The statistics cost two clock reads per run: off for the timed rounds,
  // on for a last round of their own.
  write_sysctl(kStats, "0");

  std::vector<double> off_rate, on_rate, off_cpu, on_cpu, off_paced, on_paced;
  uint64_t prog_ns = 0, prog_runs = 0;
  std::string why;
  for (int r = 0; r < rounds; ++r) {
    Rate off = send_round(n, 0);
    off_rate.push_back(off.per_second);
    off_cpu.push_back(off.cpu_ns_per_dgm);
    off_paced.push_back(send_round(n / 2, 100'000).per_second);

    std::unique_ptr<SockTraffic> traffic = SockTraffic::open(SockTraffic::kDefaultFinals, &why);
    if (!traffic) {
      std::fprintf(stderr, "net_bpf_core_bench: programs not loaded: %s\n", why.c_str());
      write_sysctl(kStats, stats_before);
      return 1;
    }
    Rate on = send_round(n, 0);
    on_rate.push_back(on.per_second);
    on_cpu.push_back(on.cpu_ns_per_dgm);
    on_paced.push_back(send_round(n / 2, 100'000).per_second);
  }
  {
    std::unique_ptr<SockTraffic> traffic = SockTraffic::open(SockTraffic::kDefaultFinals, &why);
    write_sysctl(kStats, "1");
    send_round(n / 2, 100'000);
    if (traffic) traffic->program_stats(&prog_ns, &prog_runs);
  }
  write_sysctl(kStats, stats_before);

  const double off_r = median(off_rate), on_r = median(on_rate);
  const double off_c = median(off_cpu), on_c = median(on_cpu);
  std::printf("UDP sender, 100-byte datagrams on loopback, %d per round, %d rounds (medians)\n", n,
              rounds);
  std::printf("  full speed     not loaded %10.0f dgm/s  loaded %10.0f dgm/s  loaded/not %.3f "
              "(%.1f %% lower)\n",
              off_r, on_r, on_r / off_r, 100.0 * (1 - on_r / off_r));
  std::printf("  sender CPU     not loaded %10.1f ns/dgm loaded %10.1f ns/dgm loaded/not %.3f\n",
              off_c, on_c, on_c / off_c);
  std::printf("  paced 100k/s   not loaded %10.0f dgm/s  loaded %10.0f dgm/s\n", median(off_paced),
              median(on_paced));
  std::printf("  programs (bpf_stats): %llu runs, %.1f ns per run (send and receive, every "
              "process on the host while loaded, paced round)\n",
              static_cast<unsigned long long>(prog_runs),
              prog_runs ? static_cast<double>(prog_ns) / prog_runs : 0.0);
  return 0;
}
