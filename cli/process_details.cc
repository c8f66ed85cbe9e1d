#include "process_details.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "status_uid.h"

namespace tavo::cli {

ProcessDetails::ProcessDetails(const char* proc_root)
    : proc_fd_(open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ProcessDetails::~ProcessDetails() {
  if (proc_fd_ >= 0) close(proc_fd_);
}

bool ProcessDetails::uid_of(int32_t pid, uint32_t* uid) const {
  if (pid == 0) {
    *uid = 0;  // the kernel's own record
    return true;
  }
  if (proc_fd_ < 0 || pid < 0) return false;
  // The effective uid of the status file, as ps shows it: the owner of
  // /proc/<pid> is root for any process that is not dumpable.
  char path[32];
  std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
  int fd = openat(proc_fd_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  size_t len = 0;
  while (len < sizeof buf - 1) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  buf[len] = '\0';
  return parse_status_uid(std::string_view(buf, len), uid);
}

std::string_view ProcessDetails::user_name(uint32_t uid) {
  for (const UserEntry& e : users_) {
    if (e.uid == uid) return {e.name.data(), e.len};
  }
  UserEntry e{uid, {}, 0};
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      std::strlen(found->pw_name) < e.name.size()) {
    e.len = std::strlen(found->pw_name);
    std::memcpy(e.name.data(), found->pw_name, e.len);
  } else {
    int n = std::snprintf(e.name.data(), e.name.size(), "%u", uid);
    e.len = n > 0 ? static_cast<size_t>(n) : 0;
  }
  users_.push_back(e);
  return {users_.back().name.data(), users_.back().len};
}

size_t ProcessDetails::read_pid_file(int32_t pid, const char* file, std::span<char> out) const {
  if (proc_fd_ < 0 || pid <= 0 || out.empty()) return 0;
  char path[32];
  std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(pid), file);
  int fd = openat(proc_fd_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t len = 0;
  while (len < out.size()) {
    ssize_t n = read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  return len;
}

std::string_view ProcessDetails::command_line(int32_t pid, std::span<char> out) const {
  size_t len = read_pid_file(pid, "cmdline", out);
  while (len > 0 && out[len - 1] == '\0') --len;
  for (size_t i = 0; i < len; ++i) {
    if (out[i] == '\0') out[i] = ' ';
  }
  return {out.data(), len};
}

std::string_view ProcessDetails::command_name(int32_t pid, std::span<char> out) const {
  size_t len = read_pid_file(pid, "comm", out);
  if (len > 0 && out[len - 1] == '\n') --len;  // the kernel's line end, not the name's
  return {out.data(), len};
}

namespace {

uint64_t fnv1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

}  // namespace

void ProcessDetails::names_of(std::span<Row> rows) {
  names_next_.clear();
  size_t j = 0;
  for (Row& r : rows) {
    while (j < names_.size() && names_[j].pid < r.pid) ++j;
    const uint64_t exe_hash = fnv1a(r.exe);
    const bool kept = j < names_.size() && names_[j].pid == r.pid && r.state == RowState::seen &&
                      names_[j].exe_hash == exe_hash && names_[j].reports < kNameRereadReports;
    NameEntry e{r.pid, exe_hash, {}, 0, 0};
    if (kept) {
      e = names_[j];
      ++e.reports;
    } else {
      e.len = static_cast<uint8_t>(command_name(r.pid, e.comm).size());
    }
    if (names_next_.empty() || names_next_.back().pid < r.pid) names_next_.push_back(e);
  }
  names_.swap(names_next_);
  // Views only now: the vector no longer grows under them.
  j = 0;
  for (Row& r : rows) {
    while (j < names_.size() && names_[j].pid < r.pid) ++j;
    if (j < names_.size() && names_[j].pid == r.pid && names_[j].len > 0)
      r.name = {names_[j].comm.data(), names_[j].len};
  }
}

void ProcessDetails::owners_of(std::span<Row> rows) {
  owners_next_.clear();
  size_t j = 0;
  for (Row& r : rows) {
    while (j < owners_.size() && owners_[j].pid < r.pid) ++j;
    const bool kept = j < owners_.size() && owners_[j].pid == r.pid &&
                      r.state == RowState::seen && owners_[j].reports < kOwnerRereadReports;
    OwnerEntry e{r.pid, 0, false, 0};
    if (kept) {
      e = owners_[j];
      ++e.reports;
    } else {
      e.known = uid_of(r.pid, &e.uid);
    }
    r.uid = e.uid;
    r.uid_known = e.known;
    if (owners_next_.empty() || owners_next_.back().pid < r.pid) owners_next_.push_back(e);
  }
  owners_.swap(owners_next_);
}

void ProcessDetails::annotate(std::span<Row> rows, bool owner, bool commands, bool names) {
  // Grows only when a report has more rows than any before; user names are
  // stored by value, so the views into users_ stay valid only until a new
  // owner is added: resolve every owner first, then take the views.
  if (commands && commands_.size() < rows.size()) commands_.resize(rows.size());
  if (owner) {
    owners_of(rows);
    for (Row& r : rows) {
      if (r.uid_known) (void)user_name(r.uid);
    }
    for (Row& r : rows) r.user = r.uid_known ? user_name(r.uid) : std::string_view();
  }
  if (names) names_of(rows);
  if (commands) {
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].command = command_line(rows[i].pid, commands_[i]);
    }
  }
}

}  // namespace tavo::cli
