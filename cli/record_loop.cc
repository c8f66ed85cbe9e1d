#include "record_loop.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "history/history_writer.h"
#include "history/retention.h"
#include "process_details.h"

namespace tavo::cli {
namespace {

// Owners and command lines from /proc, read once for each new instance.
class ProcDescriber final : public history::Describer {
 public:
  history::InstanceInfo describe(const tavo_task_sample& r) override {
    history::InstanceInfo info;
    info.uid_known = details_.uid_of(r.pid, &info.uid);
    if (info.uid_known) info.user = details_.user_name(info.uid);
    info.command = details_.command_line(r.pid, command_);
    info.comm = details_.command_name(r.pid, comm_);
    return info;
  }

 private:
  ProcessDetails details_;
  std::array<char, history::kMaxCommandBytes> command_{};
  std::array<char, history::kMaxCommBytes> comm_{};
};

uint64_t unix_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A chunk spans about a minute: what a crash may lose, and enough passes
// for the descriptions it repeats to cost little.
constexpr uint64_t kChunkSpanNs = 60ull * 1000000000ull;

}  // namespace

int run_recording(PassSource& source, const Options& opt, const StopSignals& stop) {
  history::WriterOptions wo;
  wo.interval_ms = static_cast<uint32_t>(opt.interval_ns / 1000000);
  wo.passes_per_chunk =
      static_cast<uint32_t>(opt.interval_ns >= kChunkSpanNs ? 1 : kChunkSpanNs / opt.interval_ns);
  history::HistoryWriter writer;
  std::string error;
  if (!writer.open(opt.history.write_path, wo, &error)) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return 1;
  }
  history::Retention retention(opt.history.keep_age_ns, opt.history.keep_bytes);
  ProcDescriber describer;
  const uint64_t groups = sample_flags(opt);
  uint64_t deadline = boottime_ns();
  uint64_t passes = 0;
  size_t chunks = writer.chunks().size();
  std::vector<tavo_task_sample> exited;
  std::vector<std::pair<int32_t, uint64_t>> given_before;  // pid and age of the last pass's exits
  while (!stop.requested()) {
    history::PassInput in;
    in.begin_ns = boottime_ns();
    if (!source.sample(stop)) break;
    in.end_ns = boottime_ns();
    in.unix_ns = unix_now_ns();
    in.reads_at_start = source.reads_at_start();
    in.groups = groups;
    const tavo_samples& s = source.newer();
    // Processes that ended since the pass before, with their final counters
    // (whole-system passes only). A set lists the exits since its own last
    // pass, and the source alternates two sets: what the other set gave
    // already is left out.
    exited.clear();
    const int32_t gone = tavo_samples_num_exited(&s);
    for (int32_t i = 0; i < gone; ++i) {
      const tavo_task_sample* e = tavo_samples_get_exited(&s, i);
      if (e == nullptr) continue;
      const bool given = std::any_of(given_before.begin(), given_before.end(), [&](const auto& g) {
        return g.first == e->pid && g.second == e->age;
      });
      if (!given) exited.push_back(*e);
    }
    given_before.clear();
    for (const tavo_task_sample& e : exited) given_before.emplace_back(e.pid, e.age);
    in.exited = exited;
    in.tasks = std::span<const tavo_task_sample>(
        s.tasks, s.num_tasks > 0 ? static_cast<size_t>(s.num_tasks) : 0);
    if (!writer.append(in, describer, &error)) {
      std::fprintf(stderr, "tavostat: %s\n", error.c_str());
      return 1;
    }
    if (writer.chunks().size() != chunks) {
      chunks = writer.chunks().size();
      if (!retention.apply(writer, &error)) std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    }
    source.rotate();
    if (opt.count != 0 && ++passes > opt.count) break;
    deadline += opt.interval_ns;
    if (deadline < in.end_ns) deadline = in.end_ns;  // a slow pass: skip, do not catch up
    stop.sleep_until(deadline);
  }
  if (!writer.close(&error)) {
    std::fprintf(stderr, "tavostat: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace tavo::cli
