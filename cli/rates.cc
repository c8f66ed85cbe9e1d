#include "rates.h"

#include "escape.h"

namespace tavo::cli {

bool is_reused_pid(const tavo_task_sample& now, const tavo_task_sample& before,
                   const IntervalInfo& info) {
  if (!info.age_known) return false;
  return now.age < before.age || now.age + info.slack_ns < info.elapsed_ns;
}

Rates rates_over(const tavo_task_sample& c, uint64_t elapsed_ns) {
  double ns = static_cast<double>(elapsed_ns);
  double per_s = 1e9 / ns;
  auto pct = [&](uint64_t v) { return static_cast<double>(v) / ns * 100.0; };
  auto rate = [&](uint64_t v) { return static_cast<double>(v) * per_s; };
  Rates r;
  r.user = pct(c.power.total_user);
  r.system = pct(c.power.total_system);
  r.cpu = r.user + r.system;
  r.wakeups = rate(c.power.task_interrupt_wakeups);
  r.wait = pct(c.wait_state.total_wait_state_time);
  r.read = rate(c.diskio_bytesread);
  r.write = rate(c.diskio_byteswritten);
  r.pageins = rate(c.pageins);
  r.rx = rate(c.network.rx_bytes);
  r.tx = rate(c.network.tx_bytes);
  r.gpu = pct(c.gpu_utilisation);
  r.energy = static_cast<double>(c.task_energy) / 1e9;  // nJ
  r.power = r.energy * per_s;
  return r;
}

void extra_rates(const tavo_task_extra& growth, const tavo_task_extra& now, uint64_t elapsed_ns,
                 Rates* r) {
  const double per_s = 1e9 / static_cast<double>(elapsed_ns);
#define TAVO_EXTRA_RATE(id, group, sgroup, source, reply, rmember, place, member, kind, ...) \
  TAVO_COUNTER_IF_PLACE(                                                                     \
      extra, place,                                                                          \
      TAVO_COUNTER_IF_KIND(counter, kind, r->id = static_cast<double>(growth.member) * per_s;) \
          TAVO_COUNTER_IF_KIND(gauge, kind, r->id = static_cast<double>(now.member);))
  TAVO_PROCESS_COUNTERS(TAVO_EXTRA_RATE)
#undef TAVO_EXTRA_RATE
  r->resident = static_cast<double>(now.resident_anon) + static_cast<double>(now.resident_file) +
                static_cast<double>(now.resident_shared);
}

bool thread_has(double Rates::*field) {
  // What a thread row is made of (thread_rows.cc); the rest is the process's.
  return field == &Rates::cpu || field == &Rates::user || field == &Rates::system ||
         field == &Rates::wakeups || field == &Rates::wait || field == &Rates::read ||
         field == &Rates::write || field == &Rates::pageins;
}

Row compute_row(const tavo_task_sample& growth, const tavo_task_sample& now,
                const tavo_task_sample* before, const IntervalInfo& info) {
  Row out;
  out.pid = now.pid;
  out.name = name_bytes(now.name);
  out.exe = out.name;
  out.age_ns = now.age;

  const tavo_task_sample* counters = &growth;
  if (before == nullptr || is_reused_pid(now, *before, info)) {
    // The newer record holds everything since the process started: that is
    // its growth only if it started within the interval.
    if (info.age_known && now.age <= info.elapsed_ns + info.slack_ns) {
      out.state = RowState::started;
      counters = &now;
    } else {
      out.state = RowState::unknown;
      counters = nullptr;
    }
  }
  if (counters != nullptr && info.elapsed_ns > 0) {
    out.r = rates_over(*counters, info.elapsed_ns);
    out.rates_known = true;
  }
  return out;
}

}  // namespace tavo::cli
