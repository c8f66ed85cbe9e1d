#include "pass_recorder.h"

#include <algorithm>
#include <cstdio>

namespace tavo::cli {
namespace {

// A chunk spans about a minute: what a crash may lose, and enough passes
// for the descriptions it repeats to cost little.
constexpr uint64_t kChunkSpanNs = 60ull * 1000000000ull;

}  // namespace

history::InstanceInfo PassRecorder::Describer::describe(const tavo_task_sample& r) {
  history::InstanceInfo info;
  info.uid_known = details_.uid_of(r.pid, &info.uid);
  if (info.uid_known) info.user = details_.user_name(info.uid);
  info.command = details_.command_line(r.pid, command_);
  info.comm = details_.command_name(r.pid, comm_);
  return info;
}

PassRecorder::PassRecorder(uint64_t groups, bool two_sets)
    : groups_(groups), two_sets_(two_sets), totals_((groups & TAVO_SAMPLE_NETWORK) != 0) {}

bool PassRecorder::open(const Options& opt, std::string* error) {
  history::WriterOptions wo;
  wo.interval_ms = static_cast<uint32_t>(opt.interval_ns / 1000000);
  wo.passes_per_chunk =
      static_cast<uint32_t>(opt.interval_ns >= kChunkSpanNs ? 1 : kChunkSpanNs / opt.interval_ns);
  const std::span<const uint16_t> ids = history::tool_extension_columns();
  // The traffic totals only where the tool would show them.
  wo.extension_ids.assign(ids.begin(), totals_.enabled() ? ids.end() : ids.begin() + 1);
  if (!writer_.open(opt.history.write_path, wo, error)) return false;
  retention_ = history::Retention(opt.history.keep_age_ns, opt.history.keep_bytes);
  chunks_ = writer_.chunks().size();
  return true;
}

// After the first pass: the network tracker names its source once it runs.
void PassRecorder::take_sources() {
  char zones[1024] = "";
  const char* energy = tavo_energy_source(zones, sizeof zones);
  energy_ = energy != nullptr ? energy : "none";
  zones_ = zones;
  const char* process = tavo_process_source();
  process_ = process != nullptr ? process : "";
  const char* network = (groups_ & TAVO_SAMPLE_NETWORK) != 0 ? tavo_network_source() : nullptr;
  network_ = network != nullptr ? network : "";
  sources_ = history::Sources{energy_, zones_, process_, network_};
  have_sources_ = true;
}

void PassRecorder::extension_row(const tavo_task_sample& r, size_t i,
                                 std::span<const uint64_t> unread,
                                 std::vector<uint64_t>& out) const {
  out.push_back(i < unread.size() ? unread[i] : 0);
  if (!totals_.enabled()) return;
  tavo_task_sample t = r;
  totals_.to_newer(i, &t);
  out.insert(out.end(), {t.network.rx_packets, t.network.tx_packets, t.network.rx_bytes,
                         t.network.tx_bytes});
}

bool PassRecorder::record(const tavo_samples& s, std::span<const uint64_t> unread,
                          const RecordedPassTimes& times, std::string* error) {
  if (!have_sources_) take_sources();
  history::PassInput in;
  in.begin_ns = times.begin_ns;
  in.end_ns = times.end_ns;
  in.unix_ns = times.unix_ns;
  in.reads_at_start = times.reads_at_start;
  in.groups = groups_;
  in.sources = &sources_;
  // Processes that ended since the pass before, with their final counters
  // (whole-system passes only). A set lists the exits since its own last
  // pass: with two sets in turn, what the other set gave already is left out.
  exited_.clear();
  const int32_t gone = tavo_samples_num_exited(&s);
  for (int32_t i = 0; i < gone; ++i) {
    const tavo_task_sample* e = tavo_samples_get_exited(&s, i);
    if (e == nullptr) continue;
    const bool given =
        two_sets_ && std::any_of(given_before_.begin(), given_before_.end(), [&](const auto& g) {
          return g.first == e->pid && g.second == e->age;
        });
    if (!given) exited_.push_back(*e);
  }
  given_before_.clear();
  for (const tavo_task_sample& e : exited_) given_before_.emplace_back(e.pid, e.age);
  in.exited = exited_;
  in.tasks = std::span<const tavo_task_sample>(
      s.tasks, s.num_tasks > 0 ? static_cast<size_t>(s.num_tasks) : 0);
  totals_.take(s);
  ext_.clear();
  for (size_t i = 0; i < in.tasks.size(); ++i) extension_row(in.tasks[i], i, unread, ext_);
  // An ended process's sockets are gone: its record holds what it moved.
  exited_ext_.clear();
  uint64_t row[1 + history::kNetTotalsColumns];
  for (const tavo_task_sample& e : exited_) {
    history::default_tool_extension(e, row);
    exited_ext_.insert(exited_ext_.end(), row, row + (totals_.enabled() ? std::size(row) : 1));
  }
  in.extension = ext_;
  in.exited_extension = exited_ext_;
  if (!writer_.append(in, describer_, error)) return false;
  if (writer_.chunks().size() != chunks_) {
    chunks_ = writer_.chunks().size();
    std::string why;
    if (!retention_.apply(writer_, &why)) std::fprintf(stderr, "tavostat: %s\n", why.c_str());
  }
  return true;
}

bool PassRecorder::close(std::string* error) { return writer_.close(error); }

}  // namespace tavo::cli
