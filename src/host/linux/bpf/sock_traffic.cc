#include "host/linux/bpf/sock_traffic.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/linux/bpf/bpf_policy.h"

#ifdef TAVO_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "sock_traffic.skel.h"
#endif

namespace tavo::host::linux_backend {

#ifdef TAVO_HAVE_BPF

struct SockTraffic::Programs {
  sock_traffic* skel = nullptr;
};

namespace {
// libbpf prints its own diagnostics on load failures; the caller decides
// what to say, once.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

std::unique_ptr<SockTraffic> SockTraffic::open(uint32_t max_entries, std::string* why) {
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return nullptr;
  };
  if (!bpf_allowed()) return fail("not allowed");
  libbpf_set_print(quiet);
  sock_traffic* skel = sock_traffic__open();
  if (skel == nullptr) return fail("cannot open programs");
  if (bpf_map__set_max_entries(skel->maps.traffic, max_entries) != 0) {
    sock_traffic__destroy(skel);
    return fail("bad map size");
  }
  if (sock_traffic__load(skel) != 0) {
    sock_traffic__destroy(skel);
    return fail("kernel refused the programs");
  }
  if (sock_traffic__attach(skel) != 0) {
    sock_traffic__destroy(skel);
    return fail("cannot attach to the socket tracepoints");
  }
  auto* p = new Programs{skel};
  return std::unique_ptr<SockTraffic>(new SockTraffic(p, max_entries));
}

SockTraffic::~SockTraffic() {
  sock_traffic__destroy(p_->skel);
  delete p_;
}

void SockTraffic::for_each(
    const std::function<void(const sock_traffic_key&, const sock_traffic_value&)>& fn) {
  const int fd = bpf_map__fd(p_->skel->maps.traffic);
  sock_traffic_key key{}, next{};
  sock_traffic_value value{};
  const void* prev = nullptr;
  // An entry deleted under the walk makes get_next_key start over from the
  // first key; a bound keeps that from looping.
  for (uint64_t steps = 0; steps <= 2ull * max_entries_; ++steps) {
    if (bpf_map_get_next_key(fd, prev, &next) != 0) break;
    if (bpf_map_lookup_elem(fd, &next, &value) == 0) fn(next, value);
    key = next;
    prev = &key;
  }
}

bool SockTraffic::take(const sock_traffic_key& key, sock_traffic_value* value) {
  const int fd = bpf_map__fd(p_->skel->maps.traffic);
  if (bpf_map_lookup_elem(fd, &key, value) != 0) return false;
  bpf_map_delete_elem(fd, &key);
  return true;
}

uint64_t SockTraffic::full_events() const {
  const int fd = bpf_map__fd(p_->skel->maps.stats);
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<uint64_t> per_cpu(static_cast<size_t>(cpus));
  uint32_t slot = SOCK_TRAFFIC_FULL;
  if (bpf_map_lookup_elem(fd, &slot, per_cpu.data()) != 0) return 0;
  uint64_t sum = 0;
  for (uint64_t v : per_cpu) sum += v;
  return sum;
}

bool SockTraffic::program_stats(uint64_t* run_ns, uint64_t* runs) const {
  *run_ns = 0;
  *runs = 0;
  for (const bpf_program* prog : {p_->skel->progs.on_send, p_->skel->progs.on_recv}) {
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(bpf_program__fd(prog), &info, &len) != 0) return false;
    *run_ns += info.run_time_ns;
    *runs += info.run_cnt;
  }
  return true;
}

#else  // built without BPF

struct SockTraffic::Programs {};

std::unique_ptr<SockTraffic> SockTraffic::open(uint32_t, std::string* why) {
  if (why) *why = "built without BPF";
  return nullptr;
}
SockTraffic::~SockTraffic() { delete p_; }
void SockTraffic::for_each(
    const std::function<void(const sock_traffic_key&, const sock_traffic_value&)>&) {}
bool SockTraffic::take(const sock_traffic_key&, sock_traffic_value*) { return false; }
uint64_t SockTraffic::full_events() const { return 0; }
bool SockTraffic::program_stats(uint64_t*, uint64_t*) const { return false; }

#endif

}  // namespace tavo::host::linux_backend
