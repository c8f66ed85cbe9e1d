#include "record_loop.h"

#include <time.h>

#include <cstdio>
#include <string>

#include "pass_recorder.h"

namespace tavo::cli {
namespace {

uint64_t unix_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

int run_recording(PassSource& source, const Options& opt, const StopSignals& stop) {
  // The library's passes alternate two sets (a sweep lists no exits).
  PassRecorder recorder(sample_flags(opt), true);
  std::string error;
  if (!recorder.open(opt, &error)) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return 1;
  }
  uint64_t deadline = boottime_ns();
  uint64_t passes = 0;
  while (!stop.requested()) {
    RecordedPassTimes t;
    t.begin_ns = boottime_ns();
    if (!source.sample(stop)) break;
    t.end_ns = boottime_ns();
    t.unix_ns = unix_now_ns();
    t.reads_at_start = source.reads_at_start();
    if (!recorder.record(source.newer(), source.newer_unread(), t, &error)) {
      std::fprintf(stderr, "tavostat: %s\n", error.c_str());
      return 1;
    }
    source.rotate();
    if (opt.count != 0 && ++passes > opt.count) break;
    deadline += opt.interval_ns;
    if (deadline < t.end_ns) deadline = t.end_ns;  // a slow pass: skip, do not catch up
    stop.sleep_until(deadline);
  }
  if (!recorder.close(&error)) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tavo::cli
