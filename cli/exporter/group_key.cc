#include "group_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "escape.h"
#include "text_buffer.h"

namespace tavo::cli::exporter {
namespace {

// Reads a small /proc file whole through `dir`; false when it cannot.
bool read_small(int dir, const char* name, char* buf, size_t cap, size_t* len) {
  int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, cap - 1);
  close(fd);
  if (n <= 0) return false;
  *len = static_cast<size_t>(n);
  buf[*len] = '\0';
  return true;
}

struct StatFields {
  std::string_view comm;
  int32_t ppid = 0;
  uint64_t start_ticks = 0;
};

// The command name (between the first '(' and the last ')', since it may
// hold spaces and parentheses), field 4 (parent) and field 22 (start time in
// ticks), counted after the last ')'.
bool parse_stat(std::string_view text, StatFields* out) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  out->comm = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  size_t i = 0;
  bool have_ppid = false;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t begin = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    if (begin == i) break;
    ++field;
    if (field != 4 && field != 22) continue;
    uint64_t v = 0;
    for (size_t k = begin; k < i; ++k) {
      if (rest[k] < '0' || rest[k] > '9' || v > UINT64_MAX / 10 - 1) return false;
      v = v * 10 + static_cast<uint64_t>(rest[k] - '0');
    }
    if (field == 4) {
      if (v > INT32_MAX) return false;
      out->ppid = static_cast<int32_t>(v);
      have_ppid = true;
    } else {
      out->start_ticks = v;
      return have_ppid;
    }
  }
  return false;
}

// A whole /proc file into `buf` (up to its capacity), without the NULs that
// end it: the command line, whose arguments are NUL-separated.
bool read_cmdline(int dir, std::string& buf) {
  constexpr size_t kMax = 128 * 1024;
  buf.resize(kMax);
  int fd = openat(dir, "cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = 0;
  while (len < kMax) {
    ssize_t n = read(fd, buf.data() + len, kMax - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  while (len > 0 && buf[len - 1] == '\0') --len;
  buf.resize(len);
  return true;
}

int64_t boot_seconds(const std::string& proc_root) {
  std::string path = proc_root + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return 0;
  char line[256];
  long long v = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "btime %lld", &v) == 1) break;
  }
  std::fclose(f);
  return v;
}

// The effective uid: the second number of the "Uid:" line.
bool status_effective_uid(std::string_view text, uid_t* uid) {
  size_t at = text.find("\nUid:");
  if (at == std::string_view::npos) return false;
  std::string_view rest = text.substr(at + 5);
  int number = 0;
  size_t i = 0;
  while (i < rest.size() && rest[i] != '\n') {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    size_t begin = i;
    uint64_t v = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (v > UINT32_MAX) return false;
      ++i;
    }
    if (begin == i) return false;
    if (++number == 2) {
      *uid = static_cast<uid_t>(v);
      return true;
    }
  }
  return false;
}

void append_user_raw(std::string& out, uid_t uid) {
  char buf[1024];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    out += found->pw_name;
    return;
  }
  out += std::to_string(uid);
}

void append_user(std::string& out, uid_t uid) {
  std::string raw;
  append_user_raw(raw, uid);
  append_safe_text(out, raw);
}

// The cgroup v2 path ("0::/a/b" gives "/a/b"); on a v1-only host, the line
// of the first hierarchy.
bool cgroup_path(std::string_view text, std::string_view* path) {
  std::string_view first;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.substr(0, 3) == "0::") {
      *path = line.substr(3);
      return true;
    }
    if (first.empty()) first = line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (first.empty()) return false;
  size_t colon = first.rfind(':');
  *path = colon == std::string_view::npos ? first : first.substr(colon + 1);
  return true;
}

}  // namespace

bool parse_group_by(std::string_view word, GroupBy* out) {
  constexpr struct {
    std::string_view name;
    GroupBy by;
  } kNames[] = {{"name", GroupBy::name},
                {"user", GroupBy::user},
                {"cgroup", GroupBy::cgroup},
                {"pid", GroupBy::pid}};
  for (const auto& n : kNames) {
    if (n.name == word) {
      *out = n.by;
      return true;
    }
  }
  return false;
}

void append_safe_text(std::string& out, std::string_view bytes) {
  // An escape is at most four bytes per input byte.
  size_t at = out.size();
  out.resize(at + bytes.size() * 4 + 1);
  TextBuffer buf(out.data() + at, bytes.size() * 4 + 1);
  append_terminal(buf, bytes);
  out.resize(at + buf.size());
}

ProcGroupResolver::ProcGroupResolver(std::string proc_root, NameRules* rules)
    : proc_root_(std::move(proc_root)), rules_(rules), ticks_per_s_(sysconf(_SC_CLK_TCK)) {
  if (ticks_per_s_ <= 0) ticks_per_s_ = 100;
  boot_s_ = boot_seconds(proc_root_);
}

GroupFound ProcGroupResolver::by_rules(int dir, std::string_view comm, int32_t ppid,
                                       uint64_t ticks, const tavo_task_sample& record,
                                       std::string& out) {
  ProcessFacts facts;
  facts.comm = comm;
  facts.pid = record.pid;
  auto per_s = static_cast<uint64_t>(ticks_per_s_);
  facts.start_s = boot_s_ + static_cast<int64_t>(ticks / per_s);
  facts.start_ns = static_cast<uint32_t>((ticks % per_s) * 1000000000ull / per_s);
  argv_.clear();
  if ((rules_->needs() & NameTemplate::kNeedsArgv) != 0 && !read_cmdline(dir, argv_))
    return {false, 0};
  facts.argv = argv_;
  user_.clear();
  if ((rules_->needs() & NameTemplate::kNeedsUser) != 0) {
    char text[4096];
    size_t len = 0;
    uid_t uid = 0;
    if (!read_small(dir, "status", text, sizeof text, &len) ||
        !status_effective_uid(std::string_view(text, len), &uid))
      return {false, 0};
    append_user_raw(user_, uid);
  }
  facts.username = user_;
  std::string raw;
  if (!rules_->name_of(facts, raw)) return {false, ppid};
  append_safe_text(out, raw);
  return {};
}

GroupFound ProcGroupResolver::group_of(const tavo_task_sample& record, uint64_t start_ns,
                                       uint64_t slack_ns, GroupBy by, std::string& out) {
  out.clear();
  if (by == GroupBy::pid) {
    out += std::to_string(record.pid);
    return {};
  }
  // Under rules a process that cannot be read is left out, as
  // process-exporter leaves out what it cannot read.
  const GroupFound unreadable =
      by == GroupBy::name && rules_ != nullptr ? GroupFound{false, 0} : GroupFound{};
  char path[64];
  std::snprintf(path, sizeof path, "%d", record.pid);
  int root = open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dir = root < 0 ? -1 : openat(root, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) close(root);
  if (dir < 0) {
    out = kUnknownGroup;
    return unreadable;
  }
  // Every answer comes through one directory descriptor, which answers for
  // one process only; its start time tells whether that is the pass's.
  char stat_text[4096];
  char text[4096];
  size_t len = 0;
  StatFields stat;
  bool same = read_small(dir, "stat", stat_text, sizeof stat_text, &len) &&
              parse_stat(std::string_view(stat_text, len), &stat);
  if (same) {
    uint64_t started = stat.start_ticks * 1000000000ull / static_cast<uint64_t>(ticks_per_s_);
    uint64_t diff = started > start_ns ? started - start_ns : start_ns - started;
    same = diff <= slack_ns;
  }
  GroupFound found;
  uid_t uid = 0;
  if (!same) {
    out = kUnknownGroup;
    found = unreadable;
  } else if (by == GroupBy::name && rules_ != nullptr) {
    found = by_rules(dir, stat.comm, stat.ppid, stat.start_ticks, record, out);
  } else if (by == GroupBy::name) {
    append_safe_text(out, stat.comm);
  } else if (by == GroupBy::user) {
    if (read_small(dir, "status", text, sizeof text, &len) &&
        status_effective_uid(std::string_view(text, len), &uid)) {
      append_user(out, uid);
    } else {
      out = kUnknownGroup;
    }
  } else {
    std::string_view cg;
    if (read_small(dir, "cgroup", text, sizeof text, &len) &&
        cgroup_path(std::string_view(text, len), &cg)) {
      append_safe_text(out, cg);
    } else {
      out = kUnknownGroup;
    }
  }
  close(dir);
  return found;
}

}  // namespace tavo::cli::exporter
