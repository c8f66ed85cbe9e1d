#include "host/linux/process/exe_path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "host/linux/proc_io.h"

namespace tavo::host::linux_backend {
namespace {

constexpr std::string_view kDeleted = " (deleted)";
// maps of a process with a path too long to link: read whole, up to this.
constexpr size_t kMapsCap = 16u << 20;

int copy_out(std::string_view s, char* buf, size_t size) {
  if (s.empty() || s.size() + 1 > size) return -1;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return static_cast<int>(s.size());
}

// "<pid>/<rest>" under the procfs root.
void pid_path(int32_t pid, const char* rest, char* out, size_t size) {
  std::snprintf(out, size, "%d/%s", static_cast<int>(pid), rest);
}

bool unlinked(int root_fd, const char* exe_link) {
  struct stat sb;
  return fstatat(root_fd, exe_link, &sb, 0) == 0 && sb.st_nlink == 0;
}

// The file name of the executable from the mappings: maps grows its buffer
// for a long path where readlink gives up at a page.
int name_from_maps(int root_fd, int32_t pid, char* buf, size_t size) {
  char link[32];
  pid_path(pid, "exe", link, sizeof link);
  struct stat exe;
  if (fstatat(root_fd, link, &exe, 0) != 0) return -1;
  char maps_name[32];
  pid_path(pid, "maps", maps_name, sizeof maps_name);
  UniqueFd fd(::openat(root_fd, maps_name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  size_t cap = 1u << 16;
  std::unique_ptr<char[]> text;
  ssize_t n = 0;
  for (;;) {
    text.reset(new (std::nothrow) char[cap]);
    if (!text) return -1;
    n = pread_all(fd.get(), text.get(), cap);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < cap || cap >= kMapsCap) break;
    cap *= 2;
  }
  std::string_view name;
  if (!find_mapped_file_name(std::string_view(text.get(), static_cast<size_t>(n)),
                             major(exe.st_dev), minor(exe.st_dev), exe.st_ino, &name))
    return -1;
  if (name.ends_with(kDeleted) && exe.st_nlink == 0) name.remove_suffix(kDeleted.size());
  return copy_out(name, buf, size);
}

// A leader that has exited leaves the link to its live threads.
ssize_t link_of_a_thread(int root_fd, int32_t pid, char* buf, size_t size, char* link,
                         size_t link_size) {
  char task[32];
  pid_path(pid, "task", task, sizeof task);
  UniqueFd dir(open_dir_at(root_fd, task));
  if (!dir.valid()) return -1;
  DIR* d = fdopendir(dir.release());
  if (d == nullptr) return -1;
  ssize_t n = -1;
  while (dirent* e = readdir(d)) {
    int32_t tid = parse_pid_name(e->d_name);
    if (tid <= 0 || tid == pid) continue;
    std::snprintf(link, link_size, "%d/task/%d/exe", static_cast<int>(pid), static_cast<int>(tid));
    n = readlinkat(root_fd, link, buf, size);
    if (n > 0) break;
  }
  closedir(d);
  return n;
}

}  // namespace

int read_exe_path(int root_fd, int32_t pid, const StatFields& st, char* buf, size_t size) {
  if ((st.flags & kPfKthread) || stat_is_exited(st) || size < 2) return -1;
  char link[48];
  pid_path(pid, "exe", link, sizeof link);
  ssize_t n = readlinkat(root_fd, link, buf, size);
  if (n < 0 && errno == ENOENT && st.state == 'Z')
    n = link_of_a_thread(root_fd, pid, buf, size, link, sizeof link);
  if (n < 0 && errno != ENAMETOOLONG) return -1;
  if (n < 0 || static_cast<size_t>(n) >= size) {
    // Too long to be given whole: the name is what the record keeps anyway.
    int m = name_from_maps(root_fd, pid, buf, size);
    if (m > 0) return m;
    return copy_out(std::string_view(st.comm, st.comm_len), buf, size);
  }
  if (n == 0) return -1;
  std::string_view path(buf, static_cast<size_t>(n));
  if (path.ends_with(kDeleted) && unlinked(root_fd, link))
    n -= static_cast<ssize_t>(kDeleted.size());
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace tavo::host::linux_backend
