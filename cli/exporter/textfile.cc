#include "exporter/textfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tavo::cli::exporter {
namespace {

// mkostemp: O_CREAT|O_EXCL (so never through a link) under a random name,
// trying others while a name is taken.
int create_beside(const std::string& path, std::string& tmp) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  tmp = dir + "." + base + ".XXXXXX";
  return mkostemp(tmp.data(), O_CLOEXEC);
}

}  // namespace

bool write_textfile(const std::string& path, std::string_view body) {
  std::string tmp;
  int fd = create_beside(path, tmp);
  if (fd < 0) return false;
  auto give_up = [&](int saved) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    errno = saved;
    return false;
  };
  // Readable by a collector running as another user, as a plain file is.
  if (fchmod(fd, 0644) != 0) return give_up(errno);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  int closed = close(fd);
  fd = -1;
  if (closed != 0 || rename(tmp.c_str(), path.c_str()) != 0) return give_up(errno);
  return true;
}

bool textfile_writable(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  std::string tmp;
  int fd = create_beside(path, tmp);
  if (fd < 0) return false;
  close(fd);
  unlink(tmp.c_str());
  return true;
}

}  // namespace tavo::cli::exporter
