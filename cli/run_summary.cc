#include "run_summary.h"

#include "columns.h"

namespace tavo::cli {

void RunSummary::add(std::span<const Row> rows, double elapsed_s) {
  for (const Row& r : rows) {
    auto found = current_.find(r.pid);
    if (found == current_.end() || r.state != RowState::seen) {
      entries_.emplace_back();
      current_[r.pid] = entries_.size() - 1;
    }
    Entry& e = entries_[current_[r.pid]];
    e.row = r;
    e.name.assign(r.name);
    e.user.assign(r.user);
    e.command.assign(r.command);
    if (!r.rates_known || elapsed_s <= 0) continue;
    for (const Column& c : kColumns) {
      if (c.field == nullptr) continue;
      // Energy is an amount over the interval already, not a rate.
      e.growth.*c.field += c.field == &Rates::energy ? r.r.energy : r.r.*c.field * elapsed_s;
    }
    e.seconds += elapsed_s;
  }
}

void RunSummary::rows(std::vector<Row>& out, std::vector<double>* seconds) const {
  out.clear();
  if (seconds != nullptr) seconds->clear();
  for (const Entry& e : entries_) {
    Row r = e.row;
    r.name = e.name;
    r.user = e.user;
    r.command = e.command;
    r.state = RowState::seen;
    r.rates_known = e.seconds > 0;
    r.r = Rates{};
    if (r.rates_known) {
      for (const Column& c : kColumns) {
        if (c.field != nullptr) r.r.*c.field = e.growth.*c.field / e.seconds;
      }
      r.r.energy = e.growth.energy;  // the whole run's
    }
    out.push_back(r);
    if (seconds != nullptr) seconds->push_back(e.seconds);
  }
}

}  // namespace tavo::cli
