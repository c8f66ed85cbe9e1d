#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "report.h"
#include "watch.h"

namespace tavo::cli {

int terminal_rows() {
  if (isatty(STDOUT_FILENO) == 0) return 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

report_stamp make_stamp(uint64_t elapsed_ns) {
  report_stamp stamp;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  stamp.unix_time = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  stamp.elapsed_s = static_cast<double>(elapsed_ns) / 1e9;
  tm local{};
  if (localtime_r(&wall.tv_sec, &local) != nullptr) {
    strftime(stamp.clock, sizeof stamp.clock, "%H:%M:%S", &local);
  }
  return stamp;
}

}  // namespace tavo::cli
