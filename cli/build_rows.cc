#include "build_rows.h"

namespace tavo::cli {

void build_rows(const tavo_samples& now, const tavo_samples& before, const tavo_samples& delta,
                const IntervalInfo& info, std::vector<Row>& rows) {
  rows.clear();
  int32_t n = delta.num_tasks < now.num_tasks ? delta.num_tasks : now.num_tasks;
  if (n <= 0) return;
  rows.reserve(static_cast<size_t>(n));
  int32_t j = 0;
  for (int32_t i = 0; i < n; ++i) {
    const tavo_task_sample& cur = now.tasks[i];
    // Both sets are in pid order, so one walk finds every older record.
    while (j < before.num_tasks && before.tasks[j].pid < cur.pid) ++j;
    const tavo_task_sample* old =
        j < before.num_tasks && before.tasks[j].pid == cur.pid ? &before.tasks[j] : nullptr;
    if (delta.tasks[i].pid != cur.pid) continue;  // not the pairing the difference promises
    rows.push_back(compute_row(delta.tasks[i], cur, old, info));
  }
}

}  // namespace tavo::cli
