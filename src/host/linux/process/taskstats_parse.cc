#include "host/linux/process/taskstats_parse.h"

#include <errno.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/acct.h>
#include <linux/taskstats.h>

#include <climits>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

// Byte loads: a fixture or a hostile reply need not be aligned.
template <typename T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls fn(type, payload, payload_len) for each attribute in [p, p + len).
// False when one is shorter than its header or longer than what is left:
// libmnl's walk would stop there quietly and take what came before.
template <typename Fn>
bool walk_attrs(const unsigned char* p, size_t len, Fn fn) {
  size_t at = 0;
  while (at < len) {
    if (len - at < NLA_HDRLEN) return false;
    const nlattr a = load<nlattr>(p + at);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len - at) return false;
    if (!fn(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), p + at + NLA_HDRLEN,
            static_cast<size_t>(a.nla_len - NLA_HDRLEN)))
      return false;
    at += NLA_ALIGN(a.nla_len);  // the last one may lack its padding
  }
  return true;
}

// Calls fn(header, payload, payload_len) for each whole message until fn
// returns false. False when it stopped at a truncated message instead.
template <typename Fn>
bool walk_messages(const unsigned char* p, size_t len, Fn fn) {
  size_t at = 0;
  while (at < len) {
    if (len - at < NLMSG_HDRLEN) return false;
    const nlmsghdr h = load<nlmsghdr>(p + at);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - at) return false;
    if (!fn(h, p + at + NLMSG_HDRLEN, static_cast<size_t>(h.nlmsg_len - NLMSG_HDRLEN))) return true;
    at += NLMSG_ALIGN(h.nlmsg_len);  // the last one may lack its padding
  }
  return true;
}

// The errno value an NLMSG_ERROR payload carries for a request that wanted
// data: its code, or EIO for an acknowledgement or a code that is no errno.
int error_of(const unsigned char* payload, size_t len) {
  if (len < sizeof(nlmsgerr)) return EIO;
  int code = load<int>(payload);
  if (code >= 0 || code == INT_MIN) return EIO;
  return -code;
}

}  // namespace

bool parse_taskstats_reply(const void* payload, size_t len, TaskstatsCounters* out) {
  if (len < GENL_HDRLEN) return false;
  const auto* p = static_cast<const unsigned char*>(payload);
  const unsigned char* stats = nullptr;
  size_t stats_len = 0;
  auto in_aggr = [&](uint16_t type, const unsigned char* q, size_t n) {
    if (type == TASKSTATS_TYPE_STATS) {
      stats = q;
      stats_len = n;
    }
    return true;
  };
  auto on_attr = [&](uint16_t type, const unsigned char* q, size_t n) {
    return type != TASKSTATS_TYPE_AGGR_TGID || walk_attrs(q, n, in_aggr);
  };
  if (!walk_attrs(p + GENL_HDRLEN, len - GENL_HDRLEN, on_attr) || stats == nullptr) return false;
  // The kernel only appends to the structure: known offsets stay valid.
  if (stats_len < offsetof(taskstats, nvcsw) + sizeof(uint64_t)) return false;
  out->cpu_delay_total = load<uint64_t>(stats + offsetof(taskstats, cpu_delay_total));
  out->nvcsw = load<uint64_t>(stats + offsetof(taskstats, nvcsw));
  out->nivcsw = stats_len >= offsetof(taskstats, nivcsw) + sizeof(uint64_t)
                    ? load<uint64_t>(stats + offsetof(taskstats, nivcsw))
                    : 0;
  return true;
}

size_t parse_taskstats_datagram(const void* buf, size_t len, const TaskstatsBatch& batch,
                                TaskstatsCounters* out, int* err) {
  size_t answered = 0;
  auto on_message = [&](const nlmsghdr& h, const unsigned char* payload, size_t n) {
    if (h.nlmsg_pid != batch.portid && h.nlmsg_pid != 0) return true;
    // Unsigned: a sequence number below the chunk wraps far past n.
    const uint32_t idx = h.nlmsg_seq - batch.first_seq;
    if (idx >= batch.n || err[idx] != -1) return true;  // a late reply of an earlier chunk
    if (h.nlmsg_type == NLMSG_ERROR) {
      err[idx] = error_of(payload, n);
    } else if (h.nlmsg_type == batch.family) {
      err[idx] = parse_taskstats_reply(payload, n, &out[idx]) ? 0 : EIO;
    } else {
      return true;
    }
    ++answered;
    return true;
  };
  walk_messages(static_cast<const unsigned char*>(buf), len, on_message);
  return answered;
}

bool parse_family_datagram(const void* buf, size_t len, uint32_t seq, uint32_t portid,
                           uint16_t* family) {
  bool more = false;
  auto on_message = [&](const nlmsghdr& h, const unsigned char* payload, size_t n) {
    more = true;
    if (h.nlmsg_seq != seq || (h.nlmsg_pid != portid && h.nlmsg_pid != 0)) return true;
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
      more = false;
      return false;
    }
    if (h.nlmsg_type != GENL_ID_CTRL || n < GENL_HDRLEN) return true;
    uint16_t id = 0;
    auto on_attr = [&](uint16_t type, const unsigned char* q, size_t m) {
      if (type == CTRL_ATTR_FAMILY_ID && m >= sizeof id) id = load<uint16_t>(q);
      return true;
    };
    if (walk_attrs(payload + GENL_HDRLEN, n - GENL_HDRLEN, on_attr) && id != 0) *family = id;
    return true;
  };
  return walk_messages(static_cast<const unsigned char*>(buf), len, on_message) && more;
}

}  // namespace tavo::host::linux_backend

namespace tavo::host::linux_backend {

bool parse_exit_datagram(const void* buf, size_t len, uint16_t family, TaskstatsExit* out,
                         size_t room, size_t* count) {
  *count = 0;
  bool whole = true;
  walk_messages(static_cast<const unsigned char*>(buf), len,
                [&](const nlmsghdr& h, const unsigned char* payload, size_t plen) {
    if (h.nlmsg_type != family) return true;
    if (plen < GENL_HDRLEN) {
      whole = false;
      return false;
    }
    const bool ok = walk_attrs(payload + GENL_HDRLEN, plen - GENL_HDRLEN,
                               [&](uint16_t type, const unsigned char* p, size_t n) {
      if (type != TASKSTATS_TYPE_AGGR_PID && type != TASKSTATS_TYPE_AGGR_TGID) return true;
      TaskstatsExit e;
      e.group = type == TASKSTATS_TYPE_AGGR_TGID;
      bool have_stats = false;
      bool have_id = false;
      const bool inner = walk_attrs(p, n, [&](uint16_t t, const unsigned char* q, size_t m) {
        if ((t == TASKSTATS_TYPE_PID || t == TASKSTATS_TYPE_TGID) && m >= sizeof(uint32_t)) {
          e.pid = load<uint32_t>(q);
          have_id = true;
        } else if (t == TASKSTATS_TYPE_STATS) {
          // Older kernels send fewer fields, newer ones more.
          taskstats ts;
          std::memset(&ts, 0, sizeof ts);
          std::memcpy(&ts, q, m < sizeof ts ? m : sizeof ts);
          e.tgid = ts.ac_tgid;
          e.utime_us = ts.ac_utime;
          e.stime_us = ts.ac_stime;
          e.runtime_ns = ts.cpu_run_virtual_total;
          e.elapsed_us = ts.ac_etime;
          e.read_bytes = ts.read_bytes;
          e.write_bytes = ts.write_bytes;
          e.major_faults = ts.ac_majflt;
          e.voluntary_switches = ts.nvcsw;
          e.cpu_delay_ns = ts.cpu_delay_total;
          e.last_of_group = (ts.ac_flag & AGROUP) != 0;
          std::memcpy(e.comm, ts.ac_comm, sizeof e.comm - 1);
          e.comm[sizeof e.comm - 1] = '\0';
          have_stats = true;
        }
        return true;
      });
      if (!inner || !have_id || !have_stats) return false;
      if (e.group || e.tgid == 0) e.tgid = e.pid;
      if (*count < room) out[(*count)++] = e;
      return true;
    });
    if (!ok) whole = false;
    return ok;
  });
  return whole;
}

}  // namespace tavo::host::linux_backend
