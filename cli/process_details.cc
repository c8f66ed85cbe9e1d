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

std::string_view ProcessDetails::command_line(int32_t pid, std::span<char> out) const {
  if (proc_fd_ < 0 || pid <= 0 || out.empty()) return {};
  char path[32];
  std::snprintf(path, sizeof path, "%d/cmdline", static_cast<int>(pid));
  int fd = openat(proc_fd_, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t len = 0;
  while (len < out.size()) {
    ssize_t n = read(fd, out.data() + len, out.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  while (len > 0 && out[len - 1] == '\0') --len;
  for (size_t i = 0; i < len; ++i) {
    if (out[i] == '\0') out[i] = ' ';
  }
  return {out.data(), len};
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

void ProcessDetails::annotate(std::span<Row> rows, bool owner, bool commands) {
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
  if (commands) {
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].command = command_line(rows[i].pid, commands_[i]);
    }
  }
}

}  // namespace tavo::cli
