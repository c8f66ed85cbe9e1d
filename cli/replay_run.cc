#include "replay_run.h"

#include <cstdio>
#include <string>

#include "history/history_reader.h"
#include "openmetrics_history.h"
#include "replay_source.h"
#include "report_loop.h"

namespace tavo::cli {
namespace {

// The groups the first pass in the window was sampled with.
uint64_t recorded_groups(const std::string& path, uint64_t begin_unix_ns) {
  history::HistoryReader peek;
  std::string error;
  if (!peek.open(path, &error, [](std::string_view) {})) return 0;
  peek.seek(begin_unix_ns);
  history::RecordedPass p;
  while (peek.next(p)) {
    if (p.unix_ns >= begin_unix_ns) return p.groups;
  }
  return 0;
}

bool window_end(const std::string& text, uint64_t day_ns, const char* flag, uint64_t* out) {
  if (parse_moment(text, day_ns, out)) return true;
  std::fprintf(stderr, "tavostat: %s: not a date-time or HH:MM[:SS]\n", flag);
  return false;
}

}  // namespace

int run_replay(Options& opt, const StopSignals& stop) {
  const HistoryOptions& h = opt.history;
  history::HistoryReader reader;
  std::string error;
  if (!reader.open(h.read_path, &error, history::warn_to_stderr, replay_extension_columns())) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return 1;
  }
  ReplayWindow window;
  const uint64_t day = reader.chunks().empty() ? 0 : reader.chunks().front().header.first_unix_ns;
  if (!h.begin.empty() && !window_end(h.begin, day, "-b", &window.begin_unix_ns)) return 2;
  if (!h.end.empty() && !window_end(h.end, day, "-e", &window.end_unix_ns)) return 2;
  if (window.end_unix_ns < window.begin_unix_ns) {
    std::fputs("tavostat: -e comes before -b\n", stderr);
    return 2;
  }
  const uint64_t recorded = recorded_interval_ns(reader);
  if (opt.interval_given) {
    if (recorded != 0 && opt.interval_ns % recorded != 0) {
      std::fprintf(stderr,
                   "tavostat: %s was recorded every %.3g s: replay it at a multiple of that\n",
                   h.read_path.c_str(), static_cast<double>(recorded) / 1e9);
      return 2;
    }
    window.step_ns = opt.interval_ns;
  }
  window.pids = opt.pids;
  const uint64_t groups = recorded_groups(h.read_path, window.begin_unix_ns);
  if (groups != 0) opt.groups = (opt.groups & kToolGroups) | (opt.groups & groups);
  ReplaySource source(reader, window);
  if (h.openmetrics) return write_openmetrics_history(source, opt, stop);
  return run_reports(source, opt, stop);
}

}  // namespace tavo::cli
