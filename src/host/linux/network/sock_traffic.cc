#include "host/linux/network/sock_traffic.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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
  bpf_link* walk_tcp = nullptr;
  bpf_link* walk_udp = nullptr;
  bpf_link* release = nullptr;  // null without cgroup v2
  ring_buffer* ring = nullptr;
  const Fn* on_final = nullptr;  // during take_sent
  std::vector<char> buf;         // the walk's read buffer, kept between walks
};

namespace {
// libbpf prints its own diagnostics on load failures; the caller decides
// what to say, once.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

constexpr size_t kRecord = sizeof(sock_traffic_sock);
// Whole records per read: the iterator never splits one across reads that
// have room for it.
constexpr size_t kReadRecords = 256;

void each_slot(const sock_traffic_sock& st, bool released, const SockTraffic::Fn& fn) {
  if (st.cookie == 0) return;  // created, not yet filled in
  for (const sock_traffic_slot& s : st.slot) {
    if (s.tgid == 0 || s.tgid == SOCK_TRAFFIC_CLAIMING) continue;
    sock_traffic_key k{};
    k.cookie = st.cookie;
    k.start_ns = s.start_ns;
    k.tgid = static_cast<uint32_t>(s.tgid);
    sock_traffic_value v{};
    v.rx_bytes = s.rx_bytes;
    v.rx_packets = s.rx_packets;
    v.tx_bytes = s.tx_bytes;
    v.tx_packets = s.tx_packets;
    v.netns = st.netns;
    v.inode = st.inode;
    v.protocol = st.protocol;
    fn(k, v, released);
  }
}

// The mount point of the cgroup v2 hierarchy, "" when there is none.
std::string cgroup2_mount() {
  FILE* f = setmntent("/proc/self/mounts", "re");
  if (f == nullptr) return {};
  std::string where;
  mntent entry;
  char text[4096];
  while (getmntent_r(f, &entry, text, sizeof text) != nullptr) {
    if (std::strcmp(entry.mnt_type, "cgroup2") == 0) {
      where = entry.mnt_dir;
      break;
    }
  }
  endmntent(f);
  return where;
}

// ctx: the handler of the take_sent() under way.
int on_ring_record(void* ctx, void* data, size_t size) {
  const SockTraffic::Fn* fn = *static_cast<const SockTraffic::Fn**>(ctx);
  if (size < kRecord || fn == nullptr) return 0;
  sock_traffic_sock st;
  std::memcpy(&st, data, kRecord);
  each_slot(st, st.released != 0, *fn);
  return 0;
}
}  // namespace

std::unique_ptr<SockTraffic> SockTraffic::open(uint32_t finals, std::string* why) {
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return nullptr;
  };
  if (!bpf_allowed()) return fail("not allowed");
  libbpf_set_print(quiet);
  sock_traffic* skel = sock_traffic__open();
  if (skel == nullptr) return fail("cannot open programs");
  // A ring's size is a power of two pages.
  uint64_t ring = static_cast<uint64_t>(getpagesize());
  while (ring < static_cast<uint64_t>(finals) * (kRecord + 8) && ring < (1ull << 30)) ring <<= 1;
  bpf_map__set_max_entries(skel->maps.finals, static_cast<uint32_t>(ring));
  auto* p = new Programs;
  p->skel = skel;
  std::unique_ptr<SockTraffic> self(new SockTraffic(p));
  if (sock_traffic__load(skel) != 0) return fail("kernel refused the programs");
  // Attached one by one: the release hook needs a cgroup, the walk a map.
  p->skel->links.on_send = bpf_program__attach(skel->progs.on_send);
  p->skel->links.on_recv = bpf_program__attach(skel->progs.on_recv);
  p->skel->links.on_state = bpf_program__attach(skel->progs.on_state);
  if (p->skel->links.on_send == nullptr || p->skel->links.on_recv == nullptr ||
      p->skel->links.on_state == nullptr)
    return fail("cannot attach to the socket tracepoints");
  p->walk_tcp = bpf_program__attach_iter(skel->progs.dump_tcp, nullptr);
  p->walk_udp = bpf_program__attach_iter(skel->progs.dump_udp, nullptr);
  if (p->walk_tcp == nullptr || p->walk_udp == nullptr)
    return fail("the kernel refused the socket iterators");
  const std::string cgroup = cgroup2_mount();
  if (!cgroup.empty()) {
    const int fd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      p->release = bpf_program__attach_cgroup(skel->progs.on_release, fd);
      ::close(fd);  // the link holds the cgroup
    }
  }
  p->ring = ring_buffer__new(bpf_map__fd(skel->maps.finals), on_ring_record, &p->on_final, nullptr);
  if (p->ring == nullptr) return fail("cannot map the ring of counts");
  p->buf.resize(kReadRecords * kRecord);
  return self;
}

SockTraffic::~SockTraffic() {
  ring_buffer__free(p_->ring);
  bpf_link__destroy(p_->release);
  bpf_link__destroy(p_->walk_udp);
  bpf_link__destroy(p_->walk_tcp);
  sock_traffic__destroy(p_->skel);
  delete p_;
}

namespace {
// One iterator's walk; false when it failed.
bool walk(bpf_link* link, std::vector<char>& buf, const SockTraffic::Fn& fn) {
  const int fd = bpf_iter_create(bpf_link__fd(link));
  if (fd < 0) return false;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    size_t at = 0;
    for (; at + kRecord <= used; at += kRecord) {
      sock_traffic_sock st;
      std::memcpy(&st, buf.data() + at, kRecord);
      each_slot(st, st.released != 0, fn);
    }
    std::memmove(buf.data(), buf.data() + at, used - at);
    used -= at;
  }
  ::close(fd);
  return ok && used == 0;
}

uint64_t stat_sum(int fd, uint32_t slot) {
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return 0;
  std::vector<uint64_t> per_cpu(static_cast<size_t>(cpus));
  if (bpf_map_lookup_elem(fd, &slot, per_cpu.data()) != 0) return 0;
  uint64_t sum = 0;
  for (uint64_t v : per_cpu) sum += v;
  return sum;
}
}  // namespace

bool SockTraffic::for_each(const Fn& fn) {
  const bool tcp = walk(p_->walk_tcp, p_->buf, fn);
  const bool udp = walk(p_->walk_udp, p_->buf, fn);
  return tcp && udp;
}

void SockTraffic::for_each_space(const std::function<void(uint32_t, int32_t)>& fn) {
  const int fd = bpf_map__fd(p_->skel->maps.spaces);
  uint32_t key = 0, next = 0;
  const uint32_t* prev = nullptr;
  std::vector<std::pair<uint32_t, int32_t>> found;
  // A deletion under the walk makes get_next_key start over: bounded.
  for (int steps = 0; steps <= 2 * SOCK_TRAFFIC_SPACES; ++steps) {
    if (bpf_map_get_next_key(fd, prev, &next) != 0) break;
    uint32_t pid = 0;
    if (bpf_map_lookup_elem(fd, &next, &pid) == 0)
      found.emplace_back(next, static_cast<int32_t>(pid));
    key = next;
    prev = &key;
  }
  for (auto& [ns, pid] : found) fn(ns, pid);
}

void SockTraffic::set_space(uint32_t netns, int32_t pid) {
  const int fd = bpf_map__fd(p_->skel->maps.spaces);
  if (pid == 0) {
    bpf_map_delete_elem(fd, &netns);
    return;
  }
  const uint32_t value = static_cast<uint32_t>(pid);
  bpf_map_update_elem(fd, &netns, &value, BPF_EXIST);
}

uint64_t SockTraffic::unrecorded_spaces() const {
  return stat_sum(bpf_map__fd(p_->skel->maps.stats), SOCK_TRAFFIC_SPACES_FULL);
}

void SockTraffic::take_sent(const Fn& fn) {
  if (p_->ring == nullptr) return;
  p_->on_final = &fn;
  ring_buffer__consume(p_->ring);
  p_->on_final = nullptr;
}

bool SockTraffic::finals() const { return p_->release != nullptr; }

void SockTraffic::set_seeding(bool on) { p_->skel->bss->seeding = on; }

uint64_t SockTraffic::uncounted() const {
  const int fd = bpf_map__fd(p_->skel->maps.stats);
  return stat_sum(fd, SOCK_TRAFFIC_UNCOUNTED) + stat_sum(fd, SOCK_TRAFFIC_LOST_FINAL);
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
bool SockTraffic::for_each(const Fn&) { return false; }
void SockTraffic::for_each_space(const std::function<void(uint32_t, int32_t)>&) {}
void SockTraffic::set_space(uint32_t, int32_t) {}
uint64_t SockTraffic::unrecorded_spaces() const { return 0; }
void SockTraffic::take_sent(const Fn&) {}
bool SockTraffic::finals() const { return false; }
void SockTraffic::set_seeding(bool) {}
uint64_t SockTraffic::uncounted() const { return 0; }
bool SockTraffic::program_stats(uint64_t*, uint64_t*) const { return false; }

#endif

}  // namespace tavo::host::linux_backend
