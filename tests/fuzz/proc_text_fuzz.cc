// The /proc text parsers, each against a plain reference reading of the same
// text: every input goes through all of them, so one seed of any file kind
// reaches every parser. A failed parse must leave its result alone.
#include <charconv>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/linux/proc_parse.h"

namespace {

using namespace tavo::host::linux_backend;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole token as an unsigned 64-bit number: digits only, no sign.
std::optional<uint64_t> u64_of(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The trimmed value of the last line that starts with `key` and a colon.
std::optional<std::string_view> last_value(const std::vector<std::string_view>& lines,
                                           std::string_view key) {
  std::optional<std::string_view> v;
  for (std::string_view line : lines) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      v = trim(line.substr(key.size() + 1));
  }
  return v;
}

std::optional<uint64_t> last_number(const std::vector<std::string_view>& lines,
                                    std::string_view key) {
  auto v = last_value(lines, key);
  return v ? u64_of(*v) : std::nullopt;
}

std::optional<StatFields> reference_stat(std::string_view text) {
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close)
    return std::nullopt;
  StatFields st;
  st.name_hash = 1469598103934665603ull;
  const std::string_view comm = text.substr(open + 1, close - open - 1);
  for (char c : comm) {
    st.name_hash = (st.name_hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // The name's first 63 bytes, terminated: the record's field is no longer.
  for (char c : comm.substr(0, sizeof st.comm - 1)) st.comm[st.comm_len++] = c;
  std::vector<std::string_view> tok;
  std::string_view rest = text.substr(close + 1);
  while (tok.size() < 26) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    tok.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Token i is field i + 3 of the stat file.
  if (tok.size() < 20 || tok[0].size() != 1) return std::nullopt;
  st.state = tok[0][0];
  struct {
    size_t index;
    uint64_t* to;
  } numbers[] = {{6, &st.flags},      {7, &st.minflt},     {9, &st.majflt},
                 {11, &st.utime},     {12, &st.stime},     {19, &st.starttime},
                 {20, &st.vsize},     {23, &st.startcode}, {24, &st.endcode},
                 {25, &st.startstack}};
  for (auto [index, to] : numbers) {
    if (index >= tok.size()) continue;
    auto v = u64_of(tok[index]);
    if (!v) return std::nullopt;
    *to = *v;
  }
  auto threads = u64_of(tok[17]);
  if (!threads || *threads > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  st.num_threads = static_cast<int64_t>(*threads);
  return st;
}

bool same(const StatFields& a, const StatFields& b) {
  return a.state == b.state && a.flags == b.flags && a.minflt == b.minflt &&
         a.majflt == b.majflt && a.vsize == b.vsize && a.utime == b.utime &&
         a.stime == b.stime && a.num_threads == b.num_threads && a.starttime == b.starttime &&
         a.startcode == b.startcode && a.endcode == b.endcode && a.startstack == b.startstack &&
         a.name_hash == b.name_hash && a.comm_len == b.comm_len &&
         std::memcmp(a.comm, b.comm, sizeof a.comm) == 0;
}

// The fields written out again as the kernel would, with the name as parsed.
std::string stat_text_of(const StatFields& st) {
  std::string t = "1 (";
  t.append(st.comm, st.comm_len);
  t += ") ";
  t += st.state;
  uint64_t fields[26] = {};
  fields[6] = st.flags;
  fields[7] = st.minflt;
  fields[9] = st.majflt;
  fields[11] = st.utime;
  fields[12] = st.stime;
  fields[17] = static_cast<uint64_t>(st.num_threads);
  fields[19] = st.starttime;
  fields[20] = st.vsize;
  fields[23] = st.startcode;
  fields[24] = st.endcode;
  fields[25] = st.startstack;
  for (size_t i = 1; i < 26; ++i) t += " " + std::to_string(fields[i]);
  return t + "\n";
}

StatFields stat_sentinel() {
  StatFields st;
  st.state = '?';
  st.flags = st.minflt = st.majflt = st.vsize = st.utime = st.stime = st.starttime = 0xdeadbeef;
  st.startcode = st.endcode = st.startstack = st.name_hash = 0xfeedface;
  st.num_threads = -77;
  return st;
}

void check_stat(std::string_view text) {
  StatFields st = stat_sentinel();
  bool ok = parse_stat(text, &st);
  auto ref = reference_stat(text);
  FUZZ_CHECK(ok == ref.has_value());
  FUZZ_CHECK(same(st, ok ? *ref : stat_sentinel()));
  if (!ok) return;
  FUZZ_CHECK(st.comm_len < sizeof st.comm && st.comm[st.comm_len] == '\0');
  if (stat_is_exited(st)) FUZZ_CHECK(st.state == 'Z' || st.state == 'X' || st.state == 'x');
  // Written out and read again, the text gives the same fields; the hash
  // too, unless the name was longer than the record keeps.
  StatFields again;
  FUZZ_CHECK(parse_stat(stat_text_of(st), &again));
  if (again.name_hash != st.name_hash) {
    FUZZ_CHECK(st.comm_len == sizeof st.comm - 1);
    again.name_hash = st.name_hash;
  }
  FUZZ_CHECK(same(again, st));
}

void check_status(std::string_view text, const std::vector<std::string_view>& lines) {
  StatusFields s;
  s.tgid = -5;
  s.voluntary_ctxt_switches = 5;
  bool ok = parse_status(text, &s);
  auto tgid = last_number(lines, "Tgid");
  if (tgid && *tgid > static_cast<uint64_t>(INT64_MAX)) tgid.reset();
  auto voluntary = last_number(lines, "voluntary_ctxt_switches");
  FUZZ_CHECK(s.has_tgid == tgid.has_value());
  FUZZ_CHECK(s.has_voluntary == voluntary.has_value());
  FUZZ_CHECK(ok == (s.has_tgid || s.has_voluntary));
  FUZZ_CHECK(s.tgid == (tgid ? static_cast<int64_t>(*tgid) : 0));
  FUZZ_CHECK(s.voluntary_ctxt_switches == voluntary.value_or(0));
}

void check_io(std::string_view text, const std::vector<std::string_view>& lines) {
  IoFields io{11, 22};
  bool ok = parse_io(text, &io);
  auto r = last_number(lines, "read_bytes");
  auto w = last_number(lines, "write_bytes");
  FUZZ_CHECK(ok == (r && w));
  FUZZ_CHECK(io.read_bytes == (ok ? *r : 11));
  FUZZ_CHECK(io.write_bytes == (ok ? *w : 22));
}

void check_schedstat(std::string_view text) {
  uint64_t wait = 33;
  bool ok = parse_schedstat_wait(text, &wait);
  std::string_view t = trim(text);
  std::optional<uint64_t> want;
  size_t sp = t.find(' ');
  if (sp != std::string_view::npos && u64_of(t.substr(0, sp))) {
    std::string_view second = t.substr(sp + 1);
    want = u64_of(second.substr(0, second.find(' ')));
  }
  FUZZ_CHECK(ok == want.has_value());
  FUZZ_CHECK(wait == want.value_or(33));
}

void check_drm(std::string_view text, const std::vector<std::string_view>& lines) {
  DrmFdinfo d;
  d.client_id = d.engine_ns = 44;
  bool ok = parse_drm_fdinfo(text, &d);
  auto client = last_number(lines, "drm-client-id");
  FUZZ_CHECK(ok == client.has_value());
  if (!ok) {
    FUZZ_CHECK(d.client_id == 44 && d.engine_ns == 44);
    return;
  }
  uint64_t sum = 0;
  for (std::string_view line : lines) {
    if (!line.starts_with("drm-engine-") || line.starts_with("drm-engine-capacity-")) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = trim(line.substr(colon + 1));
    if (!v.ends_with(" ns")) continue;
    if (auto ns = u64_of(trim(v.substr(0, v.size() - 3)))) sum = saturating_add(sum, *ns);
  }
  FUZZ_CHECK(d.has_client_id && d.client_id == *client);
  FUZZ_CHECK(d.engine_ns == sum);
}

void check_decimal(std::string_view text) {
  uint64_t v = 55;
  bool ok = parse_decimal_file(text, &v);
  auto want = u64_of(trim(text));
  FUZZ_CHECK(ok == want.has_value());
  FUZZ_CHECK(v == want.value_or(55));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavo::fuzz::ExactCopy in(data, size);
  const std::string_view text = in.view();
  const auto lines = lines_of(text);
  check_stat(text);
  check_status(text, lines);
  check_io(text, lines);
  check_schedstat(text);
  check_drm(text, lines);
  check_decimal(text);
  return 0;
}
