#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "exporter/run_exporter.h"
#include "live_screen.h"
#include "options.h"
#include "pass_source.h"
#include "record_loop.h"
#include "replay_run.h"
#include "report_loop.h"
#include "stop_signal.h"
#include "tavosample.h"
#include "usage.h"

#ifndef TAVOSTAT_VERSION
#define TAVOSTAT_VERSION "unknown"
#endif

namespace tavo::cli {
namespace {

void drop_diagnostic(const char*, size_t, void*) {}

// A watched process's diagnostics, each said once on standard error, not
// once a pass: a pass repeats what the last one found.
void say_once(const char* text, size_t length, void* context) {
  auto* said = static_cast<std::vector<uint64_t>*>(context);
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
  if (std::find(said->begin(), said->end(), h) != said->end()) return;
  said->push_back(h);
  while (length > 0 && text[length - 1] == '\n') --length;
  std::fprintf(stderr, "tavostat: %.*s\n", static_cast<int>(length), text);
}

// What a watched process keeps from this user, with the call that said no
// and its errno: once, before the first report.
void explain_unread(int32_t pid, uint64_t unread) {
  struct {
    uint64_t bit;
    const char* file;
    const char* shows;
  } const kFiles[] = {
      {TAVO_UNREAD_EXE, "exe", "EXE shows -, NAME the command name"},
      {TAVO_UNREAD_DISK_BYTES, "io", "READ/s and WRITE/s show -"},
      {TAVO_UNREAD_FDS, "fd", "FD shows -"},
      {TAVO_UNREAD_PSS, "smaps_rollup", "PSS and USS show -"},
  };
  for (const auto& f : kFiles) {
    if ((unread & f.bit) == 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), f.file);
    char target[8];
    const int err = (f.bit == TAVO_UNREAD_EXE ? readlink(path, target, sizeof target) < 0
                                              : access(path, R_OK) != 0)
                        ? errno
                        : EACCES;
    std::fprintf(stderr, "tavostat: process %d: %s %s: %s: %s\n", static_cast<int>(pid),
                 f.bit == TAVO_UNREAD_EXE ? "readlink" : "open", path, std::strerror(err),
                 f.shows);
  }
}

// A pass holds a descriptor per process for a moment, and the library keeps
// a cache of them: the soft limit of 1024 is low for a big host.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &lim);
}

// Without -p or root: each process the caller can read, one by one.
uint64_t groups_for_sweep(const Options& opt) {
  uint64_t wanted = sample_flags(opt);
  uint64_t readable = readable_groups(static_cast<int32_t>(getpid()), wanted);
  return readable != 0 ? readable : wanted;
}

// -p: narrows the groups to those every watched process lets us read; false
// after a message when one of them cannot be sampled at all.
bool narrow_to_readable(Options& opt) {
  uint64_t wanted = sample_flags(opt);
  uint64_t common = wanted;
  for (int32_t pid : opt.pids) {
    tavo_task_sample probe;
    tavo_task_extra extra{};
    extra.size = sizeof extra;
    uint64_t unread = 0;
    if (tavo_sample_pid_extra(pid, &probe, &extra, 0, wanted, &unread) == 0) {
      explain_unread(pid, unread);
      continue;
    }
    uint64_t readable = readable_groups(pid, wanted);
    if (readable == 0) {
      if (geteuid() == 0) {
        std::fprintf(stderr, "tavostat: cannot sample process %d\n", static_cast<int>(pid));
      } else {
        std::fprintf(stderr,
                     "tavostat: cannot sample process %d: it may belong to another user (run as "
                     "root to watch it)\n",
                     static_cast<int>(pid));
      }
      return false;
    }
    for (uint64_t bit = 1; bit <= kLibraryGroups; bit <<= 1) {
      if ((common & kLibraryGroups & bit) != 0 && (readable & bit) == 0) {
        std::fprintf(stderr, "tavostat: the %.*s group of process %d cannot be read: left out\n",
                     static_cast<int>(group_name(bit).size()), group_name(bit).data(),
                     static_cast<int>(pid));
      }
    }
    common &= readable;
  }
  opt.groups = (opt.groups & kToolGroups) | (opt.groups & common);
  return true;
}

// The live screen on a terminal, the scrolling report elsewhere.
int run_view(PassSource& source, const Options& opt, const StopSignals& stop) {
  return wants_live_screen(opt) ? run_live_screen(source, opt, stop)
                                : run_reports(source, opt, stop);
}

int run(Options& opt, const StopSignals& stop) {
  if (!opt.pids.empty()) {
    static std::vector<uint64_t> said;
    if (!opt.quiet) tavo_set_diagnostic_handler(say_once, &said);
    ProcessSweep sweep(sample_flags(opt), opt.pids);
    if (!sweep.init() || !narrow_to_readable(opt)) return 1;
    sweep.set_flags(sample_flags(opt));
    return run_view(sweep, opt, stop);
  }
  if (geteuid() == 0) {
    SystemPass passes;
    if (!passes.init(sample_flags(opt) | (opt.history.writing() ? TAVO_SAMPLE_EXITS : 0))) {
      std::fprintf(stderr, "tavostat: cannot create a sample set: %s\n", std::strerror(errno));
      return 1;
    }
    if (opt.history.writing()) return run_recording(passes, opt, stop);
    return run_view(passes, opt, stop);
  }
  uint64_t flags = groups_for_sweep(opt);
  opt.groups = (opt.groups & kToolGroups) | (opt.groups & flags);
  // Kernel threads (no name of their own) and processes that end mid-read
  // fail here by the dozen: nothing to report one by one.
  tavo_set_diagnostic_handler(drop_diagnostic, nullptr);
  std::fputs(
      "tavostat: not running as root: every process sampled one by one; what other users' "
      "processes keep to themselves (disk bytes, executable) shows as -\n",
      stderr);
  ProcessSweep sweep(sample_flags(opt), {});
  if (opt.history.writing()) return run_recording(sweep, opt, stop);
  return run_view(sweep, opt, stop);
}

}  // namespace
}  // namespace tavo::cli

int main(int argc, char** argv) {
  using namespace tavo::cli;
  Options opt;
  FixedText<512> error;
  switch (parse_options(argc, argv, opt, error)) {
    case ParseResult::help:
      std::fwrite(help_text().data(), 1, help_text().size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParseResult::version:
      std::puts("tavostat " TAVOSTAT_VERSION);
      std::printf("process source: %s\n", tavo_process_source());
      return std::fflush(stdout) == 0 ? 0 : 1;
    case ParseResult::error:
      std::fprintf(stderr, "tavostat: %.*s\n%.*sTry 'tavostat --help' for more information.\n",
                   static_cast<int>(error.size()), error.view().data(),
                   static_cast<int>(kUsageLine.size()), kUsageLine.data());
      return 2;
    case ParseResult::run:
      break;
  }
  // The library reads its model when it starts, which is after this.
  if (opt.power_model != nullptr && setenv("TAVO_POWER_MODEL", opt.power_model, 1) != 0) {
    std::perror("tavostat: cannot set the power model");
    return 1;
  }
  raise_descriptor_limit();
  // A reader that goes away is a write error (status 1), not a death by
  // SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  StopSignals stop;
  if (!stop.start()) {
    std::perror("tavostat: cannot watch for signals");
    return 1;
  }
  if (opt.quiet) tavo_set_diagnostic_handler(drop_diagnostic, nullptr);
  if (opt.exporter.active()) return run_exporter(opt, stop);
  if (opt.history.reading()) return run_replay(opt, stop);
  return run(opt, stop);
}
