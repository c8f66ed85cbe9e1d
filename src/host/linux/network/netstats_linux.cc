#include "host/linux/network/netstats_linux.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/linux/network/sock_traffic.h"
#include "host/linux/network/net_namespaces.h"
#include "host/linux/network/net_owners.h"
#include "host/linux/network/sock_diag_socket.h"
#include "host/linux/network/tcp_counters.h"

namespace tavo::host::linux_backend {

namespace {

// How long a query waits, at most, for the destroy events of sockets that
// left the dump: the kernel sends them from a work queue, a little after the
// close, later on a loaded host. Only a lost event makes it wait that long.
constexpr int kDestroyWaitMs = 100;
constexpr int kDestroyWaitSlices = 10;
// Walks in a row that must miss a BPF source before it is taken as gone.
constexpr int kMissedWalks = 2;

enum class Kind : uint8_t { kTcp, kUdp, kBpf };

struct ManagerImpl;

struct SourceImpl {
  // The manager's own reference while watched, one per queued closure, and
  // the caller's (source_retain).
  std::atomic<int> references{1};
  ManagerImpl* manager = nullptr;
  uint64_t cookie = 0;
  Kind kind = Kind::kTcp;
  uint64_t netns = 0;
  sock_traffic_key bpf_key{};  // kBpf only

  // Written by the querying thread, read by handlers: under ManagerImpl::data_mu.
  uint32_t inode = 0;
  int32_t owner = 0;
  uint64_t owner_start = 0;
  bool has_owner = false;
  int owner_level = 0;        // how widely the next owner lookup reads
  bool owner_sought = false;  // looked for everywhere and not found
  TcpCounters tcp;
  sock_traffic_value bpf{};

  // Touched by the querying thread only.
  uint64_t seen = 0;       // query generation of the last dump that held it
  int missed = 0;          // kBpf: walks of its namespace in a row without it
  bool destroyed = false;  // its destroy event has arrived

  // Touched on the manager's queue only.
  bool removed = false;
  std::function<void()> on_removed;
  std::function<void(const SourceCounts&)> on_counts;
  std::function<void(const SourceDescription&)> on_description;
};

// A new source for the slot `it` just made in `table`: without memory for
// it the slot goes again, so that no walk of the table meets a null entry.
template <typename Table>
SourceImpl* new_source_in(Table& table, typename Table::iterator it) {
  try {
    return new SourceImpl;
  } catch (...) {
    table.erase(it);
    throw;
  }
}

void retain(SourceImpl* s) { s->references.fetch_add(1, std::memory_order_relaxed); }
void release(SourceImpl* s) {
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s;
}

struct SourceRef {
  explicit SourceRef(SourceImpl* p) : s(p) { retain(s); }
  SourceRef(SourceRef&& o) noexcept : s(std::exchange(o.s, nullptr)) {}
  SourceRef(const SourceRef& o) : s(o.s) { retain(s); }
  SourceRef& operator=(const SourceRef&) = delete;
  ~SourceRef() {
    if (s) release(s);
  }
  SourceImpl* s;
};

struct KeyHash {
  size_t operator()(const sock_traffic_key& k) const {
    return std::hash<uint64_t>()(k.cookie * 0x9E3779B97F4A7C15ull ^ k.start_ns ^
                                 (static_cast<uint64_t>(k.tgid) << 17));
  }
};
struct KeyEq {
  bool operator()(const sock_traffic_key& a, const sock_traffic_key& b) const {
    return a.cookie == b.cookie && a.tgid == b.tgid && a.start_ns == b.start_ns;
  }
};

// One network namespace that processes live in.
struct NetNamespace {
  DiagDumper dumper;
  DestroyListener destroy;
  uint64_t found = 0;     // generation that last found a process in it
  bool complete = false;  // every dump of this query succeeded
};

struct ManagerImpl {
  Queue* queue = nullptr;
  std::function<void(Source*)> on_new_source;
  bool tcp = false, udp = false;
  NetStatsOptions options;
  uint64_t own_netns = 0;
  int home_fd = -1;                     // BPF: the querying thread's way back from a visit
  bool stranded = false;                // a visit could not go back: no more visits
  std::unordered_set<uint64_t> walked;  // BPF: namespaces the last query walked
  std::unordered_set<uint64_t> seeded;  // BPF: namespaces walked once already
  uint64_t ticks_ns = 10'000'000;  // nanoseconds per clock tick

  std::mutex query_mu;  // one query at a time
  std::unordered_map<uint64_t, std::unique_ptr<NetNamespace>> namespaces;
  std::unique_ptr<SockTraffic> traffic;
  OwnerCache owners;
  std::unordered_map<uint64_t, SourceImpl*> sources;  // by cookie, one reference each
  std::unordered_map<sock_traffic_key, SourceImpl*, KeyHash, KeyEq> bpf_sources;  // likewise
  std::unordered_map<uint32_t, SourceImpl*> by_inode;
  std::unordered_map<int32_t, int> owned;  // pid -> watched sources it owns
  // BPF slots that ended while their socket lives on (their process exited):
  // left out of later walks; the value is the query that last saw one.
  std::unordered_map<sock_traffic_key, uint64_t, KeyHash, KeyEq> retired;
  uint64_t generation = 0;
  uint64_t refused = 0;
  std::atomic<uint64_t> left_out{0};  // namespaces beyond the bound, last query

  mutable std::mutex data_mu;

  std::mutex describe_mu;
  std::vector<SourceImpl*> to_describe;  // one reference each

  mutable std::mutex figures_mu;
  NetStatsFigures figures;

  explicit ManagerImpl(const NetStatsOptions& o) : options(o), owners(o.proc_root) {}

  NetNamespace& own() { return *namespaces[own_netns]; }
};

SourceImpl* impl(Source* s) { return reinterpret_cast<SourceImpl*>(s); }
Source* handle(SourceImpl* s) { return reinterpret_cast<Source*>(s); }
ManagerImpl* impl(Manager* m) { return reinterpret_cast<ManagerImpl*>(m); }

std::mutex managers_mu;
std::vector<ManagerImpl*>& managers_of(const LinuxNetStats* ns) {
  static auto* all = new std::unordered_map<const LinuxNetStats*, std::vector<ManagerImpl*>>;
  return (*all)[ns];
}

void set_owner(ManagerImpl& m, SourceImpl* s, bool has, int32_t pid, uint64_t start) {
  if (s->has_owner) {
    auto it = m.owned.find(s->owner);
    if (it != m.owned.end() && --it->second == 0) m.owned.erase(it);
  }
  s->has_owner = has;
  s->owner = has ? pid : 0;
  s->owner_start = has ? start : 0;
  if (has) ++m.owned[pid];
}

void forget_inode(ManagerImpl& m, SourceImpl* s) {
  if (s->inode == 0) return;
  auto it = m.by_inode.find(s->inode);
  if (it != m.by_inode.end() && it->second == s) m.by_inode.erase(it);
}

void drain_descriptions(ManagerImpl* m) {
  std::vector<SourceImpl*> batch;
  {
    std::lock_guard lock(m->describe_mu);
    batch.swap(m->to_describe);
  }
  for (SourceImpl* s : batch) {
    if (!s->removed && s->on_description) {
      SourceDescription d;
      {
        std::lock_guard lock(m->data_mu);
        if (s->has_owner) {
          d.pid = s->owner;
          if (s->owner_start != 0) d.start = s->owner_start;
        }
      }
      s->on_description(d);
    }
    release(s);
  }
}

SourceCounts counts_of(const SourceImpl* s) {
  SourceCounts c;
  if (s->kind == Kind::kBpf) {
    c.rx_packets = s->bpf.rx_packets;
    c.tx_packets = s->bpf.tx_packets;
    c.rx_bytes = s->bpf.rx_bytes;
    c.tx_bytes = s->bpf.tx_bytes;
    return c;
  }
  if (s->tcp.counted) {
    c.rx_packets = s->tcp.segs_in;
    c.tx_packets = s->tcp.segs_out;
  }
  if (s->tcp.has_bytes) {
    c.rx_bytes = s->tcp.bytes_received;
    c.tx_bytes = s->tcp.bytes_sent;
  }
  return c;
}

// Finds the namespaces that processes live in (into *lived): new ones get
// their sockets, ones where no process lives any more are dropped.
void refresh_namespaces(ManagerImpl* m, uint64_t gen, std::unordered_set<uint64_t>* lived) {
  m->namespaces[m->own_netns]->found = gen;
  if (!m->options.every_namespace) return;
  // A kept socket whose dump failed is closed: enter the namespace again.
  for (auto it = m->namespaces.begin(); it != m->namespaces.end();) {
    it = it->first != m->own_netns && it->second->dumper.broken() ? m->namespaces.erase(it)
                                                                  : std::next(it);
  }
  std::unordered_map<uint64_t, int32_t> found;  // namespace -> one process in it
  for_each_process_netns(m->options.proc_root,
                         [&](uint64_t ns, int32_t pid) { found.try_emplace(ns, pid); });
  // Kept ones first, so that a namespace being dumped stays dumped.
  std::vector<std::pair<uint64_t, int32_t>> fresh_ones;
  for (auto& [ns, pid] : found) {
    lived->insert(ns);
    auto it = m->namespaces.find(ns);
    if (it != m->namespaces.end()) {
      it->second->found = gen;
    } else {
      fresh_ones.emplace_back(ns, pid);
    }
  }
  uint64_t left_out = 0;
  for (auto& [ns, pid] : fresh_ones) {
    // The caller's own is in the map from the start.
    if (m->namespaces.size() > m->options.max_namespaces) {
      ++left_out;
      continue;
    }
    auto fresh = std::make_unique<NetNamespace>();
    NetNamespace* n = fresh.get();
    bool opened = false;
    const bool entered = run_in_netns(m->options.proc_root, pid, ns, [&] {
      opened = n->dumper.open_kept();
      if (opened && m->tcp) n->destroy.subscribe(true, m->options.destroy_buffer);
    });
    if (!entered || !opened) {
      ++m->refused;
      continue;
    }
    n->found = gen;
    m->namespaces.emplace(ns, std::move(fresh));
  }
  for (auto it = m->namespaces.begin(); it != m->namespaces.end();) {
    it = it->second->found == gen ? std::next(it) : m->namespaces.erase(it);
  }
  m->left_out.store(left_out, std::memory_order_relaxed);
}

// Waits, in slices, for destroy events from any namespace while `waiting`.
template <typename Waiting, typename Drain>
void await_destroy_events(ManagerImpl* m, Waiting waiting, Drain drain, bool* overrun) {
  std::vector<pollfd> fds;
  for (auto& [ns, n] : m->namespaces)
    if (n->destroy.active()) fds.push_back({n->destroy.fd(), POLLIN, 0});
  if (fds.empty()) return;
  // Past the wait, or when the kernel dropped events, the last polled counts
  // stand.
  for (int rounds = 0; !*overrun && waiting() && rounds < kDestroyWaitSlices; ++rounds) {
    for (pollfd& p : fds) p.revents = 0;
    int r = poll(fds.data(), fds.size(), kDestroyWaitMs / kDestroyWaitSlices);
    if (r <= 0) continue;
    drain();
  }
}

// Queues a query's handlers and then its completion; unlocks the query.
void dispatch(ManagerImpl* m, const std::vector<SourceImpl*>& fresh,
              const std::vector<SourceImpl*>& live, const std::vector<SourceImpl*>& gone,
              std::unique_lock<std::mutex>& query_lock, std::function<void()> on_complete) {
  // The handlers run on the queue in this order: announcements, counts,
  // removals, then the completion. Each counts handler asks for a
  // description, which is queued before the completion runs.
  std::vector<SourceRef> announce, count, remove;
  for (SourceImpl* s : fresh) announce.emplace_back(s);
  for (SourceImpl* s : live) count.emplace_back(s);
  for (SourceImpl* s : gone) {
    remove.emplace_back(s);
    release(s);  // the map's reference; the closure keeps it alive
  }
  Queue* q = m->queue;
  if (!announce.empty()) {
    q->async([m, batch = std::move(announce)] {
      for (const SourceRef& r : batch) m->on_new_source(handle(r.s));
    });
  }
  q->async([m, batch = std::move(count)] {
    for (const SourceRef& r : batch) {
      SourceImpl* s = r.s;
      if (s->removed || !s->on_counts) continue;
      SourceCounts c;
      {
        std::lock_guard lock(m->data_mu);
        c = counts_of(s);
      }
      s->on_counts(c);
    }
  });
  if (!remove.empty()) {
    q->async([batch = std::move(remove)] {
      for (const SourceRef& r : batch) {
        SourceImpl* s = r.s;
        s->removed = true;
        std::function<void()> fn = std::move(s->on_removed);
        s->on_counts = nullptr;
        s->on_description = nullptr;
        if (fn) fn();
      }
    });
  }
  query_lock.unlock();
  q->async(std::move(on_complete));
}

// A query with BPF: every source is a socket as used by one process
// instance, counted where the bytes are sent and received, so its owner is
// known without reading any process's descriptors and no sock_diag dump is
// needed. A slot ends with its socket's release (final counts), with its
// process instance, or when its socket's storage is gone (freed without a
// release the program saw: the last walk's counts stand).
void query_bpf(ManagerImpl* m, uint64_t gen, std::unique_lock<std::mutex>& query_lock,
               std::function<void()> on_complete) {
  struct Reading {
    sock_traffic_value value;
    bool final;
  };
  std::unordered_map<sock_traffic_key, Reading, KeyHash, KeyEq> now;
  now.reserve(m->bpf_sources.size() + 64);
  auto collect = [&](const sock_traffic_key& k, const sock_traffic_value& v, bool rel) {
    // A socket moving between the kernel's tables may be reported twice.
    auto [it, inserted] = now.try_emplace(k, Reading{v, rel});
    if (!inserted &&
        v.rx_bytes + v.tx_bytes >= it->second.value.rx_bytes + it->second.value.tx_bytes)
      it->second = Reading{v, rel};
  };
  // Namespaces walked completely: a source of one of them that no walk
  // reported has gone.
  std::unordered_set<uint64_t> walked;
  // The first walk of a namespace also finds what its TCP sockets moved
  // before the programs ran.
  auto walk_here = [&](uint64_t ns) {
    const bool first = m->seeded.insert(ns).second;
    if (first) m->traffic->set_seeding(true);
    const bool ok = m->traffic->for_each(collect);
    if (first) m->traffic->set_seeding(false);
    return ok;
  };
  if (walk_here(m->own_netns)) {
    walked.insert(m->own_netns);
    walked.insert(0);
  }
  uint64_t entered = 0, refused = 0;
  if (m->options.every_namespace && m->home_fd >= 0 && !m->stranded) {
    std::vector<std::pair<uint32_t, int32_t>> spaces;
    m->traffic->for_each_space([&](uint32_t ns, int32_t pid) { spaces.emplace_back(ns, pid); });
    for (auto& [ns, pid] : spaces) {
      if (ns == 0 || ns == m->own_netns || m->stranded) continue;
      // The process the programs named, else any process seen counting there.
      std::vector<int32_t> ways{pid};
      for (auto& [k, s] : m->bpf_sources)
        if (s->netns == ns && static_cast<int32_t>(k.tgid) != pid)
          ways.push_back(static_cast<int32_t>(k.tgid));
      bool in = false;
      for (int32_t way : ways) {
        bool ok = false;
        in = visit_netns(
            m->options.proc_root, way, ns, m->home_fd, [&] { ok = walk_here(ns); }, &m->stranded);
        if (in) {
          if (ok) walked.insert(ns);
          if (way != pid) m->traffic->set_space(ns, way);
          break;
        }
      }
      if (in) {
        ++entered;
      } else {
        // No process we know of lives there: forgotten until a new socket
        // there counts. Its sockets' counts still come at their release.
        m->traffic->set_space(ns, 0);
        ++refused;
      }
    }
  }
  // After the walks: a socket released during them is final here.
  m->traffic->take_sent([&](const sock_traffic_key& k, const sock_traffic_value& v, bool rel) {
    if (rel) {
      now[k] = Reading{v, true};
    } else {
      collect(k, v, false);
    }
  });

  std::unordered_map<int32_t, uint64_t> starts;  // pid -> start now, per query
  auto ended_on = [&](int32_t pid, uint64_t start) {
    auto [it, inserted] = starts.try_emplace(pid, 0);
    if (inserted) it->second = m->owners.current_start(pid);
    return it->second != start;
  };
  auto instance_ended = [&](const sock_traffic_key& k) {
    return ended_on(static_cast<int32_t>(k.tgid), k.start_ns / m->ticks_ns);
  };

  // What TCP sockets moved before the programs ran names no process: it
  // goes to the socket's holder, found once by its descriptors.
  std::unordered_map<uint32_t, int32_t> earlier_owners;
  {
    std::vector<OwnerCache::Wanted> wanted;
    for (auto& [k, r] : now)
      if (k.tgid == SOCK_TRAFFIC_EARLIER && r.value.inode != 0 && !m->bpf_sources.count(k) &&
          !m->retired.count(k))
        wanted.push_back({r.value.inode, OwnerCache::kLevels - 1});
    if (!wanted.empty())
      m->owners.resolve(
          wanted, [](uint32_t) { return true; }, &earlier_owners);
  }

  std::vector<SourceImpl*> fresh, live, gone;
  {
    std::lock_guard lock(m->data_mu);
    for (auto& [k, r] : now) {
      auto retired = m->retired.find(k);
      if (retired != m->retired.end()) {
        // Ended already; its socket lives on in other hands, or is closing.
        if (r.final) {
          m->retired.erase(retired);
        } else {
          retired->second = gen;
        }
        continue;
      }
      const bool earlier = k.tgid == SOCK_TRAFFIC_EARLIER;
      auto [it, inserted] = m->bpf_sources.try_emplace(k, nullptr);
      SourceImpl* s = it->second;
      if (inserted) {
        int32_t pid = static_cast<int32_t>(k.tgid);
        uint64_t start = k.start_ns / m->ticks_ns;
        if (earlier) {
          auto o = earlier_owners.find(r.value.inode);
          if (o == earlier_owners.end()) {
            // Held by no process we can read: left out while it lives.
            m->bpf_sources.erase(it);
            if (!r.final) m->retired[k] = gen;
            continue;
          }
          pid = o->second;
          start = m->owners.owner_start(pid);
        }
        s = it->second = new_source_in(m->bpf_sources, it);
        s->manager = m;
        s->cookie = k.cookie;
        s->kind = Kind::kBpf;
        s->bpf_key = k;
        s->netns = r.value.netns;
        set_owner(*m, s, true, pid, start);
        fresh.push_back(s);
      }
      const bool ended =
          r.final || (earlier ? ended_on(s->owner, s->owner_start) : instance_ended(k));
      s->bpf = r.value;
      s->seen = gen;
      s->missed = 0;
      if (ended) {
        gone.push_back(s);
        if (!r.final) m->retired[k] = gen;
      }
    }
    // With the release hook a source ends at its release, with its final
    // counts: a walk does not see every live socket (one moving between the
    // kernel's tables, a closed TCP socket whose descriptor stays open).
    // Without it, a source ends with its last counts once walks of its
    // namespace have missed it kMissedWalks times in a row. A namespace not
    // walked says nothing.
    if (!m->traffic->finals()) {
      for (auto& [k, s] : m->bpf_sources)
        if (s->seen != gen && walked.count(s->netns) && ++s->missed >= kMissedWalks)
          gone.push_back(s);
      for (auto it = m->retired.begin(); it != m->retired.end();)
        it = gen - it->second <= kMissedWalks ? std::next(it) : m->retired.erase(it);
    } else {
      // A retired slot missing from a socket that was seen has gone to
      // another process: it cannot come back.
      std::unordered_set<uint64_t> cookies;
      for (auto& [k, r] : now) cookies.insert(k.cookie);
      for (auto it = m->retired.begin(); it != m->retired.end();)
        it = it->second != gen && cookies.count(it->first.cookie) ? m->retired.erase(it)
                                                                  : std::next(it);
    }
    for (SourceImpl* s : gone) {
      m->bpf_sources.erase(s->bpf_key);
      // The owner stays on the source: its properties name it at removal.
      auto it = m->owned.find(s->owner);
      if (it != m->owned.end() && --it->second == 0) m->owned.erase(it);
    }
    live.reserve(m->bpf_sources.size());
    for (auto& [k, s] : m->bpf_sources) live.push_back(s);
  }

  m->walked = std::move(walked);
  {
    std::lock_guard lock(m->figures_mu);
    NetStatsFigures& f = m->figures;
    ++f.queries;
    f.sources = m->bpf_sources.size();
    f.bpf_sources = m->bpf_sources.size();
    f.failed_dumps += m->walked.count(m->own_netns) ? 0 : 1;
    f.namespaces = m->walked.size() - (m->walked.count(0) && m->own_netns != 0 ? 1 : 0);
    f.namespaces_refused += refused;
    f.bpf_uncounted = m->traffic->uncounted();
    f.bpf_unrecorded_spaces = m->traffic->unrecorded_spaces();
    (void)entered;
  }
  dispatch(m, fresh, live, gone, query_lock, std::move(on_complete));
}

}  // namespace

LinuxNetStats::LinuxNetStats(NetStatsOptions options) : options_(std::move(options)) {}

LinuxNetStats::LinuxNetStats(std::string proc_root, int destroy_buffer) {
  options_.proc_root = std::move(proc_root);
  options_.destroy_buffer = destroy_buffer;
  options_.bpf = false;
  options_.every_namespace = false;
}

LinuxNetStats::~LinuxNetStats() {
  std::lock_guard lock(managers_mu);
  // The framework's end is its sources' end, whoever still holds them: by
  // then the manager's queue must have gone (tests destroy the tracker
  // first). The process-wide instance is never destroyed.
  for (ManagerImpl* m : managers_of(this)) {
    for (auto& [cookie, s] : m->sources) delete s;
    for (auto& [key, s] : m->bpf_sources) delete s;
    if (m->home_fd >= 0) ::close(m->home_fd);
    delete m;
  }
  managers_of(this).clear();
}

NetStatsFigures LinuxNetStats::figures() const {
  NetStatsFigures sum;
  std::lock_guard lock(managers_mu);
  for (ManagerImpl* m : managers_of(this)) {
    std::lock_guard inner(m->figures_mu);
    const NetStatsFigures& f = m->figures;
    sum.queries += f.queries;
    sum.sources += f.sources;
    sum.owner_scans += f.owner_scans;
    sum.fd_dirs_listed += f.fd_dirs_listed;
    sum.links_read += f.links_read;
    sum.failed_dumps += f.failed_dumps;
    sum.destroy_events += f.destroy_events;
    sum.destroy_overruns += f.destroy_overruns;
    sum.namespaces += f.namespaces;
    sum.namespaces_refused += f.namespaces_refused;
    sum.namespaces_left_out += f.namespaces_left_out;
    sum.bpf_sources += f.bpf_sources;
    sum.bpf_uncounted += f.bpf_uncounted;
    sum.bpf_unrecorded_spaces += f.bpf_unrecorded_spaces;
  }
  return sum;
}

bool LinuxNetStats::dumps_namespace(uint64_t inode) const {
  std::lock_guard lock(managers_mu);
  for (ManagerImpl* m : managers_of(this)) {
    std::lock_guard query(m->query_mu);
    if (m->traffic ? m->walked.count(inode) != 0 : m->namespaces.count(inode) != 0) return true;
  }
  return false;
}

Manager* LinuxNetStats::manager_create(Queue* queue, std::function<void(Source*)> on_new_source) {
  auto* m = new ManagerImpl(options_);
  m->queue = queue;
  m->on_new_source = std::move(on_new_source);
  const long tick = sysconf(_SC_CLK_TCK);
  if (tick > 0) m->ticks_ns = 1'000'000'000ull / static_cast<uint64_t>(tick);
  // The caller's namespace is always dumped, on a socket opened lazily here,
  // so that a caller without the rights to enter namespaces still sees it.
  m->own_netns = netns_of(options_.proc_root, "thread-self");
  m->namespaces[m->own_netns] = std::make_unique<NetNamespace>();
  if (options_.bpf) m->traffic = SockTraffic::open(options_.bpf_finals);
  if (m->traffic)
    m->home_fd = ::open((options_.proc_root + "/thread-self/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  source_name_.store(m->traffic ? "bpf+sock_diag" : "sock_diag", std::memory_order_release);
  std::lock_guard lock(managers_mu);
  managers_of(this).push_back(m);
  return reinterpret_cast<Manager*>(m);
}

void LinuxNetStats::add_all_tcp(Manager* manager) {
  ManagerImpl* m = impl(manager);
  std::lock_guard lock(m->query_mu);
  m->tcp = true;
  if (!m->traffic) m->own().destroy.subscribe(true, m->options.destroy_buffer);
}

void LinuxNetStats::add_all_udp(Manager* manager) {
  ManagerImpl* m = impl(manager);
  std::lock_guard lock(m->query_mu);
  // UDP sockets carry no counters in sock_diag, so their destroy events
  // would add nothing; BPF counts them, and the dump tells which are open.
  m->udp = true;
}

void LinuxNetStats::query_all_sources(Manager* manager, std::function<void()> on_complete) {
  ManagerImpl* m = impl(manager);
  std::unique_lock query_lock(m->query_mu);
  const uint64_t gen = ++m->generation;
  if (m->traffic) return query_bpf(m, gen, query_lock, std::move(on_complete));
  std::vector<SourceImpl*> fresh;  // one reference each, the map's
  uint64_t destroy_events = 0;

  std::unordered_set<uint64_t> lived;
  refresh_namespaces(m, gen, &lived);

  uint64_t dumping_ns = 0;
  auto on_socket = [&](const DiagSocket& d, bool tcp) {
    if (d.cookie == 0) return;
    std::lock_guard lock(m->data_mu);
    auto [it, inserted] = m->sources.try_emplace(d.cookie, nullptr);
    SourceImpl* s = it->second;
    if (inserted) {
      s = it->second = new_source_in(m->sources, it);
      s->manager = m;
      s->cookie = d.cookie;
      s->kind = tcp ? Kind::kTcp : Kind::kUdp;
      fresh.push_back(s);
    }
    if (s->seen == gen) return;  // moved between hash chains during the dump
    s->seen = gen;
    s->netns = dumping_ns;
    if (d.inode != s->inode) {
      forget_inode(*m, s);
      s->inode = d.inode;
      // A socket that no descriptor holds any more (inode 0) keeps its owner
      // for its last counts; one that gained a descriptor is looked up.
      if (d.inode != 0) {
        m->by_inode[d.inode] = s;
        set_owner(*m, s, false, 0, 0);
        s->owner_sought = false;
        s->owner_level = 0;
      }
    }
    if (tcp) fold_tcp_reading(s->tcp, d);
  };
  const uint8_t families[2] = {AF_INET, AF_INET6};
  uint64_t failed = 0;
  for (auto& [ns, n] : m->namespaces) {
    dumping_ns = ns;
    n->complete = true;
    for (uint8_t family : families) {
      if (m->tcp &&
          !n->dumper.dump(family, IPPROTO_TCP, [&](const DiagSocket& d) { on_socket(d, true); }))
        n->complete = false;
      if (m->udp &&
          !n->dumper.dump(family, IPPROTO_UDP, [&](const DiagSocket& d) { on_socket(d, false); }))
        n->complete = false;
    }
    if (!n->complete) ++failed;
  }
  // Whether a socket of `ns` that no dump held has closed: a namespace's
  // dumps that failed say nothing of the sockets they did not report, one
  // that could not be entered says nothing at all, and one where no process
  // lives any more has no sockets left.
  auto closed = [&](uint64_t ns) {
    auto it = m->namespaces.find(ns);
    if (it != m->namespaces.end()) return it->second->complete;
    return m->options.every_namespace && lived.count(ns) == 0;
  };

  // Final counts of sockets that closed; events for sockets never dumped
  // name no process and are left out.
  auto on_destroyed = [&](const DiagSocket& d) {
    auto it = m->sources.find(d.cookie);
    if (it == m->sources.end()) return;
    SourceImpl* s = it->second;
    std::lock_guard lock(m->data_mu);
    s->destroyed = true;
    if (s->kind == Kind::kTcp) fold_tcp_reading(s->tcp, d);
    ++destroy_events;
  };
  bool overrun = false;
  auto drain = [&] {
    for (auto& [ns, n] : m->namespaces)
      if (!n->destroy.drain(on_destroyed)) overrun = true;
  };
  drain();

  std::vector<SourceImpl*> gone;
  for (auto& [cookie, s] : m->sources)
    if (s->seen != gen && closed(s->netns)) gone.push_back(s);
  auto waiting = [&] {
    for (SourceImpl* s : gone)
      if (s->kind == Kind::kTcp && !s->destroyed) return true;
    return false;
  };
  await_destroy_events(m, waiting, drain, &overrun);

  std::unordered_map<int32_t, uint64_t> starts;  // pid -> start now, per query
  std::vector<SourceImpl*> live;
  live.reserve(m->sources.size());
  {
    std::lock_guard lock(m->data_mu);
    for (SourceImpl* s : gone) {
      m->sources.erase(s->cookie);
      forget_inode(*m, s);
      // The owner stays on the source: its properties name it at removal.
      if (s->has_owner) {
        auto it = m->owned.find(s->owner);
        if (it != m->owned.end() && --it->second == 0) m->owned.erase(it);
      }
    }
    // An owner that has exited (or whose pid now names another process)
    // hands its sockets to whoever still holds them.
    std::unordered_map<int32_t, uint64_t> now;
    for (auto& [pid, n] : m->owned) {
      auto it = starts.find(pid);
      now[pid] = it != starts.end() ? it->second : m->owners.current_start(pid);
    }
    for (auto& [cookie, s] : m->sources) {
      if (s->has_owner && s->inode != 0 && now[s->owner] != s->owner_start) {
        set_owner(*m, s, false, 0, 0);
        s->owner_sought = false;
        s->owner_level = 1;  // its other holders are old processes
      }
      live.push_back(s);
    }
  }

  std::vector<OwnerCache::Wanted> wanted;
  for (auto& [cookie, s] : m->sources)
    if (s->inode != 0 && !s->has_owner && !s->owner_sought)
      wanted.push_back({s->inode, s->owner_level});
  if (!wanted.empty()) {
    std::unordered_map<uint32_t, int32_t> found;
    const bool read_all = m->owners.resolve(
        wanted, [m](uint32_t inode) { return m->by_inode.count(inode) != 0; }, &found);
    std::unordered_map<int32_t, uint64_t> found_starts;
    for (auto& [inode, pid] : found) found_starts.try_emplace(pid, m->owners.owner_start(pid));
    std::lock_guard lock(m->data_mu);
    for (const OwnerCache::Wanted& w : wanted) {
      SourceImpl* s = m->by_inode[w.inode];
      auto it = found.find(w.inode);
      if (it != found.end()) {
        set_owner(*m, s, true, it->second, found_starts[it->second]);
      } else if (read_all || ++s->owner_level == OwnerCache::kLevels) {
        // Held by no process we can read (the kernel's own, another pid
        // namespace's): not looked for again while its descriptor stays. A
        // lookup that read every process has looked everywhere already, so
        // start-up reads each descriptor once.
        s->owner_sought = true;
      }
    }
  }

  {
    std::lock_guard lock(m->figures_mu);
    NetStatsFigures& f = m->figures;
    ++f.queries;
    f.sources = m->sources.size();
    f.owner_scans = m->owners.stats().scans;
    f.fd_dirs_listed = m->owners.stats().fd_dirs;
    f.links_read = m->owners.stats().links;
    f.failed_dumps += failed;
    f.destroy_events += destroy_events;
    f.destroy_overruns += overrun ? 1 : 0;
    f.namespaces = m->namespaces.size();
    f.namespaces_refused = m->refused;
    f.namespaces_left_out = m->left_out.load(std::memory_order_relaxed);
  }

  dispatch(m, fresh, live, gone, query_lock, std::move(on_complete));
}

void LinuxNetStats::source_retain(Source* source) { retain(impl(source)); }
void LinuxNetStats::source_release(Source* source) { release(impl(source)); }

void LinuxNetStats::source_set_removed_block(Source* source, std::function<void()> fn) {
  impl(source)->on_removed = std::move(fn);
}

void LinuxNetStats::source_set_counts_block(Source* source,
                                            std::function<void(const SourceCounts&)> fn) {
  impl(source)->on_counts = std::move(fn);
}

void LinuxNetStats::source_set_description_block(Source* source,
                                                 std::function<void(const SourceDescription&)> fn) {
  impl(source)->on_description = std::move(fn);
}

void LinuxNetStats::source_query_description(Source* source) {
  SourceImpl* s = impl(source);
  ManagerImpl* m = s->manager;
  retain(s);
  bool first;
  {
    std::lock_guard lock(m->describe_mu);
    first = m->to_describe.empty();
    m->to_describe.push_back(s);
  }
  if (first) m->queue->async([m] { drain_descriptions(m); });
}

bool LinuxNetStats::source_copy_counts(Source* source, SourceCounts* out) {
  SourceImpl* s = impl(source);
  std::lock_guard lock(s->manager->data_mu);
  *out = counts_of(s);
  return true;
}

bool LinuxNetStats::source_copy_properties(Source* source, SourceDescription* out) {
  SourceImpl* s = impl(source);
  std::lock_guard lock(s->manager->data_mu);
  *out = SourceDescription{};
  if (s->has_owner) {
    out->pid = s->owner;
    if (s->owner_start != 0) out->start = s->owner_start;
  }
  return true;
}

uint64_t LinuxNetStats::process_start(int32_t pid) {
  return pid > 0 ? process_start_ticks(options_.proc_root, pid) : 0;
}

const char* LinuxNetStats::source_name() { return source_name_.load(std::memory_order_acquire); }

uint64_t LinuxNetStats::namespaces_left_out() {
  uint64_t sum = 0;
  std::lock_guard lock(managers_mu);
  for (ManagerImpl* m : managers_of(this)) sum += m->left_out.load(std::memory_order_relaxed);
  return sum;
}

uint64_t LinuxNetStats::uncounted() {
  uint64_t sum = 0;
  std::lock_guard lock(managers_mu);
  for (ManagerImpl* m : managers_of(this))
    if (m->traffic) sum += m->traffic->uncounted();
  return sum;
}

NetStats* linux_netstats() {
  static auto* instance = new LinuxNetStats(NetStatsOptions{});
  return instance;
}

}  // namespace tavo::host::linux_backend
