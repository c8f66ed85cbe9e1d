#include "openmetrics_history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exporter/exposition.h"
#include "exporter/group_table.h"

namespace tavo::cli {
namespace {

using exporter::Counter;
using exporter::GroupBy;

// Groups from what was recorded: names and pids from the records, owners
// from the recording; cgroups were not recorded.
class RecordedResolver final : public exporter::GroupResolver {
 public:
  explicit RecordedResolver(const ReplaySource& source) : source_(source) {}
  exporter::GroupFound group_of(const tavo_task_sample& record, uint64_t start_ns,
                                uint64_t slack_ns, GroupBy by, std::string& out) override {
    if (by == GroupBy::pid || record.pid == 0)
      return proc_.group_of(record, start_ns, slack_ns, by, out);
    out.clear();
    const history::RecordedPass& p = source_.newer_pass();
    auto it = std::lower_bound(p.tasks.begin(), p.tasks.end(), record.pid,
                               [](const tavo_task_sample& t, int32_t pid) { return t.pid < pid; });
    const size_t i = static_cast<size_t>(it - p.tasks.begin());
    const bool found = it != p.tasks.end() && it->pid == record.pid;
    if (by == GroupBy::name) {
      // The command name, as the exporter names groups; the executable's
      // file name where the recording has none.
      if (found && !p.info[i].comm.empty()) {
        exporter::append_safe_text(out, p.info[i].comm);
      } else if (record.name[0] != '\0') {
        exporter::append_safe_text(
            out, std::string_view(record.name, strnlen(record.name, sizeof record.name)));
      } else {
        out = exporter::kUnknownGroup;
      }
    } else if (by == GroupBy::cgroup || !found || !p.info[i].uid_known) {
      out = exporter::kUnknownGroup;
    } else if (!p.info[i].user.empty()) {
      exporter::append_safe_text(out, p.info[i].user);
    } else {
      out = std::to_string(p.info[i].uid);
    }
    return {};
  }

 private:
  const ReplaySource& source_;
  exporter::ProcGroupResolver proc_{"/nonexistent"};
};

constexpr uint64_t kNano = 1000000000ull;

// One family's samples, gathered apart so that each family is written whole.
struct FamilyOut {
  std::string name, help, type;
  Counter field = Counter::user_ns;
  bool nano = false;
  int mode = -1;       // CPU: both modes; -1 for others
  bool gauge = false;  // tavo_processes
  std::FILE* body = nullptr;
};

}  // namespace

int write_openmetrics_history(ReplaySource& source, const Options& opt, const StopSignals& stop) {
  exporter::GroupTableConfig config;
  config.by = opt.exporter.by;
  config.top = opt.top >= 0 ? static_cast<size_t>(opt.top) : kDefaultExporterTop;
  config.drop_after_ns = opt.exporter.drop_after_ns;
  RecordedResolver resolver(source);
  exporter::GroupTable table(config, resolver);

  std::vector<FamilyOut> families;
  families.push_back({"tavo_process_cpu_seconds", "CPU time of the group's processes.", "counter",
                      Counter::user_ns, true, 0, false, nullptr});
  for (const exporter::CounterFamily& f : exporter::counter_families()) {
    families.push_back(
        {std::string(f.name), std::string(f.help), "counter", f.field, f.nano, -1, false, nullptr});
  }
  const exporter::CounterFamily& energy = exporter::energy_family();
  families.push_back({std::string(energy.name), std::string(energy.help), "counter", energy.field,
                      energy.nano, -1, false, nullptr});
  families.push_back({"tavo_processes", "Live processes in the group at the latest pass.", "gauge",
                      Counter::user_ns, false, -1, true, nullptr});
  auto close_all = [&] {
    for (FamilyOut& f : families) {
      if (f.body != nullptr) std::fclose(f.body);
    }
  };
  for (FamilyOut& f : families) {
    f.body = std::tmpfile();
    if (f.body == nullptr) {
      std::fprintf(stderr, "tavostat: cannot make a temporary file: %s\n", std::strerror(errno));
      close_all();
      return 1;
    }
  }

  std::string line;
  while (!stop.requested() && source.sample(stop)) {
    const history::RecordedPass& p = source.newer_pass();
    // As the exporter: what ended since the pass before adds its last growth.
    table.add_pass(p.tasks, p.begin_ns, p.end_ns, p.exited);
    source.rotate();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, " %llu.%03llu\n",
                  static_cast<unsigned long long>(p.unix_ns / kNano),
                  static_cast<unsigned long long>(p.unix_ns % kNano / 1000000));
    for (FamilyOut& f : families) {
      line.clear();
      for (const exporter::SeriesView& s : table.series()) {
        for (int m = 0; m < (f.mode >= 0 ? 2 : 1); ++m) {
          line += f.name;
          line += f.gauge ? "{groupname=\"" : "_total{groupname=\"";
          exporter::append_label_value(line, s.group);
          line += '"';
          if (f.mode >= 0) line += m == 0 ? ",mode=\"user\"" : ",mode=\"system\"";
          line += "} ";
          if (f.gauge) {
            exporter::append_sample_value(line, s.processes, false);
          } else {
            const Counter c =
                f.mode >= 0 ? (m == 0 ? Counter::user_ns : Counter::system_ns) : f.field;
            exporter::append_sample_value(line, (*s.totals)[c], f.nano);
          }
          line += stamp;
        }
      }
      if (std::fwrite(line.data(), 1, line.size(), f.body) != line.size()) {
        std::fprintf(stderr, "tavostat: cannot write a temporary file: %s\n", std::strerror(errno));
        close_all();
        return 1;
      }
    }
  }

  bool ok = true;
  char buf[1 << 16];
  for (FamilyOut& f : families) {
    if (&f - families.data() == static_cast<ptrdiff_t>(families.size()) - 2 &&
        !table.energy_seen()) {
      continue;  // as the exporter: no energy family without energy
    }
    std::fprintf(stdout, "# HELP %s %s\n# TYPE %s %s\n", f.name.c_str(), f.help.c_str(),
                 f.name.c_str(), f.type.c_str());
    std::rewind(f.body);
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.body)) > 0) {
      if (std::fwrite(buf, 1, n, stdout) != n) ok = false;
    }
  }
  std::fputs("# EOF\n", stdout);
  close_all();
  if (std::fflush(stdout) != 0 || !ok) {
    if (errno != EPIPE) std::fprintf(stderr, "tavostat: cannot write: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace tavo::cli
