#include "group_key.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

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

// Field 22 of stat (start time in ticks), counted after the last ')' since
// the command name may hold spaces and parentheses.
bool stat_start_ticks(std::string_view text, uint64_t* ticks) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = text.substr(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t begin = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    if (begin == i) break;
    if (++field == 22) {
      uint64_t v = 0;
      for (size_t k = begin; k < i; ++k) {
        if (rest[k] < '0' || rest[k] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(rest[k] - '0');
      }
      *ticks = v;
      return true;
    }
  }
  return false;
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

void append_user(std::string& out, uid_t uid) {
  char buf[1024];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    append_safe_text(out, found->pw_name);
    return;
  }
  out += std::to_string(uid);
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

ProcGroupResolver::ProcGroupResolver(std::string proc_root)
    : proc_root_(std::move(proc_root)), ticks_per_s_(sysconf(_SC_CLK_TCK)) {
  if (ticks_per_s_ <= 0) ticks_per_s_ = 100;
}

void ProcGroupResolver::group_of(const tavo_task_sample& record, uint64_t start_ns,
                                 uint64_t slack_ns, GroupBy by, std::string& out) {
  out.clear();
  switch (by) {
    case GroupBy::name:
      append_safe_text(out, name_bytes(record.name));
      return;
    case GroupBy::pid:
      out += std::to_string(record.pid);
      return;
    case GroupBy::user:
    case GroupBy::cgroup:
      break;
  }
  char path[64];
  std::snprintf(path, sizeof path, "%d", record.pid);
  int root = open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int dir = root < 0 ? -1 : openat(root, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root >= 0) close(root);
  if (dir < 0) {
    out = kUnknownGroup;
    return;
  }
  // Every answer comes through one directory descriptor, which answers for
  // one process only; its start time tells whether that is the pass's.
  char text[4096];
  size_t len = 0;
  uint64_t ticks = 0;
  bool same = read_small(dir, "stat", text, sizeof text, &len) &&
              stat_start_ticks(std::string_view(text, len), &ticks);
  if (same) {
    uint64_t started = ticks * 1000000000ull / static_cast<uint64_t>(ticks_per_s_);
    uint64_t diff = started > start_ns ? started - start_ns : start_ns - started;
    same = diff <= slack_ns;
  }
  uid_t uid = 0;
  if (same && by == GroupBy::user) {
    if (read_small(dir, "status", text, sizeof text, &len) &&
        status_effective_uid(std::string_view(text, len), &uid)) {
      append_user(out, uid);
    } else {
      out = kUnknownGroup;
    }
  } else if (same && by == GroupBy::cgroup) {
    std::string_view cg;
    if (read_small(dir, "cgroup", text, sizeof text, &len) &&
        cgroup_path(std::string_view(text, len), &cg)) {
      append_safe_text(out, cg);
    } else {
      out = kUnknownGroup;
    }
  } else {
    out = kUnknownGroup;
  }
  close(dir);
}

}  // namespace tavo::cli::exporter
