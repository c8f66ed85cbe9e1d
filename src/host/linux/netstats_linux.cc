#include "host/linux/netstats_linux.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/linux/net_owners.h"
#include "host/linux/sock_diag_socket.h"

namespace tavo::host::linux_backend {

namespace {

// How long a query waits, at most, for the destroy events of sockets that
// left the dump: the kernel sends them from a work queue, a little after the
// close, later on a loaded host. Only a lost event makes it wait that long.
constexpr int kDestroyWaitMs = 100;
constexpr int kDestroyWaitSlices = 10;

struct ManagerImpl;

struct SourceImpl {
  // The manager's own reference while watched, one per queued closure, and
  // the caller's (source_retain).
  std::atomic<int> references{1};
  ManagerImpl* manager = nullptr;
  uint64_t cookie = 0;
  bool tcp = false;

  // Written by the querying thread, read by handlers: under ManagerImpl::data_mu.
  uint32_t inode = 0;
  int32_t owner = 0;
  bool has_owner = false;
  int owner_level = 0;        // how widely the next owner lookup reads
  bool owner_sought = false;  // looked for everywhere and not found
  bool counted = false;
  uint32_t raw_segs_in = 0, raw_segs_out = 0;
  uint64_t segs_in = 0, segs_out = 0, bytes_received = 0, bytes_sent = 0;
  bool has_bytes = false;

  // Touched by the querying thread only.
  uint64_t seen = 0;       // query generation of the last dump that held it
  bool destroyed = false;  // its destroy event has arrived

  // Touched on the manager's queue only.
  bool removed = false;
  std::function<void()> on_removed;
  std::function<void(const SourceCounts&)> on_counts;
  std::function<void(const SourceDescription&)> on_description;
};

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

struct ManagerImpl {
  Queue* queue = nullptr;
  std::function<void(Source*)> on_new_source;
  bool tcp = false, udp = false;
  int destroy_buffer = 0;

  std::mutex query_mu;  // one query at a time
  DiagDumper dumper;
  DestroyListener destroy_tcp;
  OwnerCache owners;
  std::unordered_map<uint64_t, SourceImpl*> sources;  // by cookie, one reference each
  std::unordered_map<uint32_t, SourceImpl*> by_inode;
  std::unordered_map<int32_t, int> owned;  // pid -> watched sources it owns
  uint64_t generation = 0;

  mutable std::mutex data_mu;

  std::mutex describe_mu;
  std::vector<SourceImpl*> to_describe;  // one reference each

  mutable std::mutex figures_mu;
  NetStatsFigures figures;

  explicit ManagerImpl(const std::string& proc_root) : owners(proc_root) {}
};

SourceImpl* impl(Source* s) { return reinterpret_cast<SourceImpl*>(s); }
Source* handle(SourceImpl* s) { return reinterpret_cast<Source*>(s); }
ManagerImpl* impl(Manager* m) { return reinterpret_cast<ManagerImpl*>(m); }

std::mutex managers_mu;
std::vector<ManagerImpl*>& managers_of(const LinuxNetStats* ns) {
  static auto* all = new std::unordered_map<const LinuxNetStats*, std::vector<ManagerImpl*>>;
  return (*all)[ns];
}

// Folds one reading into the source's counters, under data_mu. Segment
// counts are 32-bit in the kernel: only their increase since the last
// reading is added, so that the widened count never goes down.
void take_counts(SourceImpl* s, const DiagSocket& d) {
  if (d.segs_in && d.segs_out) {
    if (!s->counted) {
      s->segs_in = *d.segs_in;
      s->segs_out = *d.segs_out;
    } else {
      s->segs_in += static_cast<uint32_t>(*d.segs_in - s->raw_segs_in);
      s->segs_out += static_cast<uint32_t>(*d.segs_out - s->raw_segs_out);
    }
    s->raw_segs_in = *d.segs_in;
    s->raw_segs_out = *d.segs_out;
    s->counted = true;
  }
  if (d.bytes_received && d.bytes_sent) {
    if (*d.bytes_received > s->bytes_received) s->bytes_received = *d.bytes_received;
    if (*d.bytes_sent > s->bytes_sent) s->bytes_sent = *d.bytes_sent;
    s->has_bytes = true;
  }
}

void set_owner(ManagerImpl& m, SourceImpl* s, bool has, int32_t pid) {
  if (s->has_owner) {
    auto it = m.owned.find(s->owner);
    if (it != m.owned.end() && --it->second == 0) m.owned.erase(it);
  }
  s->has_owner = has;
  s->owner = has ? pid : 0;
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
        if (s->has_owner) d.pid = s->owner;
      }
      s->on_description(d);
    }
    release(s);
  }
}

SourceCounts counts_of(const SourceImpl* s) {
  SourceCounts c;
  if (s->counted) {
    c.rx_packets = s->segs_in;
    c.tx_packets = s->segs_out;
  }
  if (s->has_bytes) {
    c.rx_bytes = s->bytes_received;
    c.tx_bytes = s->bytes_sent;
  }
  return c;
}

}  // namespace

LinuxNetStats::LinuxNetStats(std::string proc_root, int destroy_buffer)
    : proc_root_(std::move(proc_root)), destroy_buffer_(destroy_buffer) {}

LinuxNetStats::~LinuxNetStats() {
  std::lock_guard lock(managers_mu);
  // The framework's end is its sources' end, whoever still holds them: by
  // then the manager's queue must have gone (tests destroy the tracker
  // first). The process-wide instance is never destroyed.
  for (ManagerImpl* m : managers_of(this)) {
    for (auto& [cookie, s] : m->sources) delete s;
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
  }
  return sum;
}

Manager* LinuxNetStats::manager_create(Queue* queue, std::function<void(Source*)> on_new_source) {
  auto* m = new ManagerImpl(proc_root_);
  m->destroy_buffer = destroy_buffer_;
  m->queue = queue;
  m->on_new_source = std::move(on_new_source);
  std::lock_guard lock(managers_mu);
  managers_of(this).push_back(m);
  return reinterpret_cast<Manager*>(m);
}

void LinuxNetStats::add_all_tcp(Manager* manager) {
  ManagerImpl* m = impl(manager);
  std::lock_guard lock(m->query_mu);
  m->tcp = true;
  m->destroy_tcp.subscribe(true, m->destroy_buffer);
}

void LinuxNetStats::add_all_udp(Manager* manager) {
  ManagerImpl* m = impl(manager);
  std::lock_guard lock(m->query_mu);
  // UDP sockets carry no counters, so their destroy events would add nothing.
  m->udp = true;
}

void LinuxNetStats::query_all_sources(Manager* manager, std::function<void()> on_complete) {
  ManagerImpl* m = impl(manager);
  std::unique_lock query_lock(m->query_mu);
  const uint64_t gen = ++m->generation;
  std::vector<SourceImpl*> fresh;  // one reference each, the map's
  bool complete = true;
  uint64_t destroy_events = 0;

  auto on_socket = [&](const DiagSocket& d, bool tcp) {
    if (d.cookie == 0) return;
    std::lock_guard lock(m->data_mu);
    auto [it, inserted] = m->sources.try_emplace(d.cookie, nullptr);
    SourceImpl* s = it->second;
    if (inserted) {
      s = it->second = new SourceImpl;
      s->manager = m;
      s->cookie = d.cookie;
      s->tcp = tcp;
      fresh.push_back(s);
    }
    if (s->seen == gen) return;  // moved between hash chains during the dump
    s->seen = gen;
    if (d.inode != s->inode) {
      forget_inode(*m, s);
      s->inode = d.inode;
      // A socket that no descriptor holds any more (inode 0) keeps its owner
      // for its last counts; one that gained a descriptor is looked up.
      if (d.inode != 0) {
        m->by_inode[d.inode] = s;
        set_owner(*m, s, false, 0);
        s->owner_sought = false;
        s->owner_level = 0;
      }
    }
    if (tcp) take_counts(s, d);
  };
  const uint8_t families[2] = {AF_INET, AF_INET6};
  for (uint8_t family : families) {
    if (m->tcp && !m->dumper.dump(family, IPPROTO_TCP,
                                  [&](const DiagSocket& d) { on_socket(d, true); }))
      complete = false;
    if (m->udp && !m->dumper.dump(family, IPPROTO_UDP,
                                  [&](const DiagSocket& d) { on_socket(d, false); }))
      complete = false;
  }

  // Final counts of sockets that closed. Events for sockets never dumped
  // have no owner to go to and are dropped.
  auto on_destroyed = [&](const DiagSocket& d) {
    auto it = m->sources.find(d.cookie);
    if (it == m->sources.end()) return;
    std::lock_guard lock(m->data_mu);
    it->second->destroyed = true;
    if (it->second->tcp) take_counts(it->second, d);
    ++destroy_events;
  };
  bool overrun = !m->destroy_tcp.drain(on_destroyed);

  // A dump that failed says nothing of the sockets it did not report.
  std::vector<SourceImpl*> gone;
  if (complete) {
    for (auto& [cookie, s] : m->sources)
      if (s->seen != gen) gone.push_back(s);
  }
  if (m->destroy_tcp.active() && !overrun) {
    auto waiting = [&] {
      for (SourceImpl* s : gone)
        if (s->tcp && !s->destroyed) return true;
      return false;
    };
    // Past the wait, or when the kernel dropped events, the last polled
    // counts stand.
    for (int rounds = 0; waiting() && rounds < kDestroyWaitSlices; ++rounds) {
      if (!m->destroy_tcp.wait(kDestroyWaitMs / kDestroyWaitSlices)) continue;
      if (!m->destroy_tcp.drain(on_destroyed)) break;
    }
  }
  if (overrun) {
    std::lock_guard lock(m->figures_mu);
    ++m->figures.destroy_overruns;
  }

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
    // An owner that has exited hands its sockets to whoever still holds them.
    std::unordered_map<int32_t, bool> exited;
    for (auto& [pid, n] : m->owned) exited[pid] = !m->owners.alive(pid);
    for (auto& [cookie, s] : m->sources) {
      if (s->has_owner && s->inode != 0 && exited[s->owner]) {
        set_owner(*m, s, false, 0);
        s->owner_sought = false;
        s->owner_level = 1;  // its other holders are old processes
      }
      live.push_back(s);
    }
  }

  std::vector<OwnerCache::Wanted> wanted;
  for (SourceImpl* s : live)
    if (s->inode != 0 && !s->has_owner && !s->owner_sought)
      wanted.push_back({s->inode, s->owner_level});
  if (!wanted.empty()) {
    std::unordered_map<uint32_t, int32_t> found;
    m->owners.resolve(
        wanted, [m](uint32_t inode) { return m->by_inode.count(inode) != 0; }, &found);
    std::lock_guard lock(m->data_mu);
    for (const OwnerCache::Wanted& w : wanted) {
      SourceImpl* s = m->by_inode[w.inode];
      auto it = found.find(w.inode);
      if (it != found.end()) {
        set_owner(*m, s, true, it->second);
      } else if (++s->owner_level == OwnerCache::kLevels) {
        // Held by no process we can read (the kernel's own, another pid
        // namespace's): not looked for again while its descriptor stays.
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
    f.failed_dumps += complete ? 0 : 1;
    f.destroy_events += destroy_events;
  }

  // The handlers run on the queue in this order: announcements, counts,
  // removals, then the completion. Each counts handler asks for a
  // description, which is queued before the completion runs.
  std::vector<SourceRef> announce, count, remove;
  for (SourceImpl* s : fresh)
    if (m->sources.count(s->cookie)) announce.emplace_back(s);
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

void LinuxNetStats::source_retain(Source* source) { retain(impl(source)); }
void LinuxNetStats::source_release(Source* source) { release(impl(source)); }

void LinuxNetStats::source_set_removed_block(Source* source, std::function<void()> fn) {
  impl(source)->on_removed = std::move(fn);
}

void LinuxNetStats::source_set_counts_block(Source* source,
                                            std::function<void(const SourceCounts&)> fn) {
  impl(source)->on_counts = std::move(fn);
}

void LinuxNetStats::source_set_description_block(
    Source* source, std::function<void(const SourceDescription&)> fn) {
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
  out->pid.reset();
  if (s->has_owner) out->pid = s->owner;
  return true;
}

NetStats* linux_netstats() {
  static auto* instance = new LinuxNetStats();
  return instance;
}

}  // namespace tavo::host::linux_backend
