#include "exporter_recording.h"

#include <time.h>

#include <cstdio>
#include <cstring>

namespace tavo::cli {

bool ExporterRecording::open(const Options& opt) {
  std::string error;
  if (!recorder_.open(opt, &error)) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return false;
  }
  reads_at_start_ = std::strcmp(tavo_process_source(), "bpf-task-iterator") == 0;
  return true;
}

bool ExporterRecording::after_pass(const tavo_samples& set, uint64_t begin_ns, uint64_t end_ns) {
  RecordedPassTimes t;
  t.begin_ns = begin_ns;
  t.end_ns = end_ns;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  t.unix_ns = static_cast<uint64_t>(wall.tv_sec) * 1000000000ull +
              static_cast<uint64_t>(wall.tv_nsec);
  t.reads_at_start = reads_at_start_;
  std::string error;
  if (recorder_.record(set, {}, t, &error)) {
    failed_ = false;
    return true;
  }
  // The exporter goes on serving; its error counter shows each pass lost.
  if (!failed_) std::fprintf(stderr, "tavostat: %s\n", error.c_str());
  failed_ = true;
  return false;
}

bool ExporterRecording::close() {
  std::string error;
  if (recorder_.close(&error)) return true;
  std::fprintf(stderr, "tavostat: %s\n", error.c_str());
  return false;
}

}  // namespace tavo::cli
