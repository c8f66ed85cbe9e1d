#include "exited_rows.h"

#include <algorithm>

#include "columns.h"
#include "escape.h"

namespace tavo::cli {
namespace {

bool same_group(const Row& a, const Row& b) {
  return a.name == b.name && a.uid_known == b.uid_known && (!a.uid_known || a.uid == b.uid);
}

void add_rates(Rates& into, const Rates& r) {
  for (const Column& c : kColumns)
    if (c.field != nullptr) into.*c.field += r.*c.field;
}

}  // namespace

void ExitedRows::append(const tavo_samples& exited, const IntervalInfo& info, bool energy,
                        std::vector<Row>& rows) {
  for (int32_t i = 0; i < exited.num_tasks; ++i) {
    const tavo_task_sample& g = exited.tasks[i];
    Row r;
    r.pid = g.pid;
    r.name = name_bytes(g.name);
    r.exe = r.name;
    r.energy_known = energy;
    r.age_ns = g.age;
    r.exited_count = 1;
    // Its growth is whole when it started within the interval.
    r.state = info.age_known && g.age <= info.elapsed_ns + info.slack_ns ? RowState::started
                                                                         : RowState::seen;
    if (info.elapsed_ns > 0) {
      r.r = rates_over(g, info.elapsed_ns);
      r.rates_known = true;
    }
    auto it = std::lower_bound(owners_.begin(), owners_.end(), g.pid,
                               [](const Owner& o, int32_t pid) { return o.pid < pid; });
    if (it != owners_.end() && it->pid == g.pid) {
      r.uid = it->uid;
      r.uid_known = true;
    }
    rows.push_back(r);
  }
}

void ExitedRows::keep_owners(std::span<const Row> live) {
  owners_.clear();
  for (const Row& r : live)
    if (r.uid_known) owners_.push_back(Owner{r.pid, r.uid});
}

size_t fold_exited(std::span<Row> rows) {
  auto first = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.exited_count; });
  std::stable_sort(first, rows.end(), [](const Row& a, const Row& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.uid_known != b.uid_known) return a.uid_known < b.uid_known;
    return a.uid < b.uid;
  });
  auto out = first;
  for (auto it = first; it != rows.end(); ++it) {
    if (out != first && same_group(*(out - 1), *it)) {
      Row& f = *(out - 1);
      f.exited_count += it->exited_count;
      add_rates(f.r, it->r);
      f.rates_known = f.rates_known && it->rates_known;
      f.age_ns = std::max(f.age_ns, it->age_ns);
      if (it->state == RowState::seen) f.state = RowState::seen;
      continue;
    }
    *out++ = *it;
  }
  return static_cast<size_t>(out - rows.begin());
}

}  // namespace tavo::cli
