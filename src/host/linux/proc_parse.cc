#include "host/linux/proc_parse.h"

#include <algorithm>
#include <cstring>

namespace tavo::host::linux_backend {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A whole token of decimal digits, at most UINT64_MAX.
bool parse_u64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn(line) for every line; a last line without '\n' counts too.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// "key:<spaces>value": the value when the line starts with exactly key ':'.
bool line_value(std::string_view line, std::string_view key, std::string_view* value) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
    return false;
  *value = trim(line.substr(key.size() + 1));
  return true;
}

// "<n> kB" as bytes; 0 and false for anything else, or a size past 64 bits.
bool parse_kb(std::string_view v, uint64_t* bytes) {
  *bytes = 0;
  if (v.size() < 3 || v.substr(v.size() - 3) != " kB") return false;
  uint64_t kb = 0;
  if (!parse_u64(trim(v.substr(0, v.size() - 3)), &kb) || kb > UINT64_MAX / 1024) return false;
  *bytes = kb * 1024;
  return true;
}

}  // namespace

bool parse_smaps_rollup(std::string_view text, SmapsRollup* out) {
  SmapsRollup r;
  bool has_pss = false;
  for_each_line(text, [&](std::string_view line) {
    std::string_view v;
    uint64_t b = 0;
    if (line_value(line, "Pss", &v)) {
      has_pss = parse_kb(v, &r.pss);
    } else if (line_value(line, "Private_Clean", &v) || line_value(line, "Private_Dirty", &v) ||
               line_value(line, "Private_Hugetlb", &v)) {
      if (parse_kb(v, &b)) r.private_ = saturating_add(r.private_, b);
    }
  });
  if (!has_pss) return false;
  *out = r;
  return true;
}

bool parse_stat(std::string_view text, StatFields* out) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return false;
  std::string_view rest = text.substr(close + 1);

  // Field 3 (state) is token 0.
  constexpr int kFlags = 6, kMinflt = 7, kMajflt = 9, kUtime = 11, kStime = 12, kThreads = 17,
                kStart = 19, kVsize = 20, kStartCode = 23, kEndCode = 24, kStartStack = 25;
  StatFields st;
  st.name_hash = 1469598103934665603ull;
  const std::string_view comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
  for (char c : comm) {
    st.name_hash ^= static_cast<unsigned char>(c);
    st.name_hash *= 1099511628211ull;
  }
  st.comm_len = static_cast<uint32_t>(std::min(comm.size(), sizeof st.comm - 1));
  std::memcpy(st.comm, comm.data(), st.comm_len);
  int index = 0;
  while (index <= kStartStack) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    std::string_view tok = rest.substr(0, end);
    rest.remove_prefix(end);
    uint64_t v = 0;
    switch (index) {
      case 0:
        if (tok.size() != 1) return false;
        st.state = tok[0];
        break;
      case kFlags:
      case kMinflt:
      case kVsize:
      case kMajflt:
      case kUtime:
      case kStime:
      case kThreads:
      case kStart:
      case kStartCode:
      case kEndCode:
      case kStartStack:
        if (!parse_u64(tok, &v)) return false;
        if (index == kFlags) st.flags = v;
        if (index == kMinflt) st.minflt = v;
        if (index == kVsize) st.vsize = v;
        if (index == kMajflt) st.majflt = v;
        if (index == kUtime) st.utime = v;
        if (index == kStime) st.stime = v;
        if (index == kThreads) {
          if (v > static_cast<uint64_t>(INT64_MAX)) return false;
          st.num_threads = static_cast<int64_t>(v);
        }
        if (index == kStart) st.starttime = v;
        if (index == kStartCode) st.startcode = v;
        if (index == kEndCode) st.endcode = v;
        if (index == kStartStack) st.startstack = v;
        break;
      default:
        break;
    }
    ++index;
  }
  if (index <= kStart) return false;
  *out = st;
  return true;
}

bool stat_is_exited(const StatFields& st) {
  if (st.state == 'X' || st.state == 'x') return true;
  return st.state == 'Z' && st.num_threads <= 1;
}

bool parse_status(std::string_view text, StatusFields* out) {
  StatusFields s;
  for_each_line(text, [&](std::string_view line) {
    std::string_view v;
    if (line_value(line, "Tgid", &v)) {
      uint64_t n = 0;
      s.has_tgid = parse_u64(v, &n) && n <= static_cast<uint64_t>(INT64_MAX);
      s.tgid = s.has_tgid ? static_cast<int64_t>(n) : 0;
    } else if (line_value(line, "voluntary_ctxt_switches", &v)) {
      s.has_voluntary = parse_u64(v, &s.voluntary_ctxt_switches);
      if (!s.has_voluntary) s.voluntary_ctxt_switches = 0;
    } else if (line_value(line, "nonvoluntary_ctxt_switches", &v)) {
      if (!parse_u64(v, &s.nonvoluntary_ctxt_switches)) s.nonvoluntary_ctxt_switches = 0;
    } else if (line_value(line, "Threads", &v)) {
      if (!parse_u64(v, &s.threads)) s.threads = 0;
    } else if (line_value(line, "RssAnon", &v)) {
      s.has_memory = parse_kb(v, &s.rss_anon);
    } else if (line_value(line, "RssFile", &v)) {
      parse_kb(v, &s.rss_file);
    } else if (line_value(line, "RssShmem", &v)) {
      parse_kb(v, &s.rss_shmem);
    } else if (line_value(line, "VmSwap", &v)) {
      parse_kb(v, &s.vm_swap);
    }
  });
  *out = s;
  return s.has_tgid || s.has_voluntary;
}

bool parse_io(std::string_view text, IoFields* out) {
  IoFields io;
  bool has_read = false, has_write = false;
  for_each_line(text, [&](std::string_view line) {
    std::string_view v;
    if (line_value(line, "read_bytes", &v)) has_read = parse_u64(v, &io.read_bytes);
    if (line_value(line, "write_bytes", &v)) has_write = parse_u64(v, &io.write_bytes);
  });
  if (!has_read || !has_write) return false;
  *out = io;
  return true;
}

bool parse_schedstat_wait(std::string_view text, uint64_t* wait_ns) {
  std::string_view rest = trim(text);
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  uint64_t on_cpu = 0;
  if (!parse_u64(rest.substr(0, sp), &on_cpu)) return false;
  rest.remove_prefix(sp + 1);
  size_t end = rest.find(' ');
  return parse_u64(rest.substr(0, end), wait_ns);
}

bool parse_drm_fdinfo(std::string_view text, DrmFdinfo* out) {
  DrmFdinfo d;
  for_each_line(text, [&](std::string_view line) {
    std::string_view v;
    if (line_value(line, "drm-client-id", &v)) {
      d.has_client_id = parse_u64(v, &d.client_id);
      return;
    }
    constexpr std::string_view kEngine = "drm-engine-";
    if (line.substr(0, kEngine.size()) != kEngine) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Capacity lines (drm-engine-capacity-*) carry a count, not a time.
    if (line.substr(0, colon).starts_with("drm-engine-capacity-")) return;
    v = trim(line.substr(colon + 1));
    if (!v.ends_with(" ns")) return;
    uint64_t ns = 0;
    if (parse_u64(trim(v.substr(0, v.size() - 3)), &ns))
      d.engine_ns = saturating_add(d.engine_ns, ns);
  });
  if (!d.has_client_id) return false;
  *out = d;
  return true;
}

bool parse_decimal_file(std::string_view text, uint64_t* out) { return parse_u64(trim(text), out); }

namespace {

// A whole token of hexadecimal digits, at most 32 bits.
bool parse_hex32(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// The next space-separated token of `line`, removed from it.
std::string_view take_token(std::string_view* line) {
  while (!line->empty() && line->front() == ' ') line->remove_prefix(1);
  size_t end = line->find(' ');
  std::string_view tok = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end);
  return tok;
}

}  // namespace

bool find_mapped_file_name(std::string_view maps, uint32_t major, uint32_t minor, uint64_t ino,
                           std::string_view* name) {
  bool found = false;
  for_each_line(maps, [&](std::string_view line) {
    if (found) return;
    take_token(&line);  // range
    take_token(&line);  // permissions
    take_token(&line);  // offset
    std::string_view dev = take_token(&line);
    uint64_t inode = 0;
    if (!parse_u64(take_token(&line), &inode) || inode != ino) return;
    size_t colon = dev.find(':');
    uint32_t ma = 0, mi = 0;
    if (colon == std::string_view::npos || !parse_hex32(dev.substr(0, colon), &ma) ||
        !parse_hex32(dev.substr(colon + 1), &mi) || ma != major || mi != minor)
      return;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() != '/') return;
    size_t slash = line.rfind('/');
    std::string_view base = line.substr(slash + 1);
    if (base.empty()) return;
    *name = base;
    found = true;
  });
  return found;
}

uint64_t ticks_to_ns(uint64_t ticks, uint64_t hz) {
  if (hz == 0) return 0;
  unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 1000000000u / hz;
  return ns > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ns);
}

}  // namespace tavo::host::linux_backend
