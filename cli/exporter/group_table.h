// Per-group counters over successive passes, built to be scraped: a group's
// counters never go down, whatever its processes do, and the number of
// published groups stays bounded.
//
// Every growth a pass sees lands in exactly one published series: that of the
// process's group while the group is among the `top` busiest, else "other".
// Hence the series add up to everything measured, and each series only grows.
// Under name rules, a process that no rule matches, nor one of its
// ancestors, is in no group and counts nowhere, as in process-exporter.
// A group that joins the top starts its own series from its growth since it
// joined (what it did before stays in "other"); one that leaves the top stops
// being published and, if it joins again, resumes where it stopped.
//
// A process instance is a pid with a start time (from the record's age): a
// reused pid is a new instance whose counters start from zero, while the
// instance before it keeps, in its group, what it had when last seen.
#ifndef TAVO_CLI_EXPORTER_GROUP_TABLE_H
#define TAVO_CLI_EXPORTER_GROUP_TABLE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "group_key.h"
#include "process_counters.h"
#include "tavosample.h"

namespace tavo::cli::exporter {

// The series that takes the groups outside the top. A group whose own name is
// this one is always folded into it, so that no two series share a label.
inline constexpr std::string_view kOtherGroup = "other";

struct GroupTableConfig {
  GroupBy by = GroupBy::name;
  size_t top = 0;  // groups with series of their own; 0 is every group
  // A group without processes whose counters have not grown for this long is
  // forgotten: if it comes back, its counters start again from zero.
  uint64_t drop_after_ns = 600ull * 1000000000ull;
  // Whether pid 0, the kernel's threads, has its group. Name rules, which
  // match processes, leave it out.
  bool kernel_group = true;
};

struct SeriesView {
  std::string_view group;
  const Counters* totals;
  uint32_t processes;
  const Gauges* gauges = nullptr;  // summed over the live processes of the latest pass
  // The earliest start among them, CLOCK_BOOTTIME ns; kNoStart without any.
  uint64_t oldest_start_ns = UINT64_MAX;
};

inline constexpr uint64_t kNoStart = UINT64_MAX;

class GroupTable {
 public:
  GroupTable(GroupTableConfig config, GroupResolver& resolver);

  // One pass: `records` in ascending pid order (slots with pid -1 are
  // skipped), whose ages the library measured against one clock reading
  // (CLOCK_BOOTTIME) taken somewhere between `begin_ns` and `end_ns`.
  // `exited`: the processes that ended since the previous pass, with their
  // final counters (tavo_samples_get_exited); each adds its growth since it
  // was last seen (or its whole count, never seen) to its group. `extras`,
  // when not empty, holds each record's extension, index for index.
  void add_pass(std::span<const tavo_task_sample> records, uint64_t begin_ns, uint64_t end_ns,
                std::span<const tavo_task_sample> exited = {},
                std::span<const tavo_task_extra> extras = {});

  // What to publish after the last pass: the top groups in name order, then
  // "other" once anything was folded into it. Valid until the next pass.
  std::span<const SeriesView> series() const { return series_; }

  // Groups known, published or not.
  size_t group_count() const { return groups_.size(); }
  // True once any pass reported energy.
  bool energy_seen() const { return energy_seen_; }
  // True once any pass reported GPU time.
  bool gpu_seen() const { return gpu_seen_; }

 private:
  struct GroupState {
    std::string key;
    Counters own;      // published growth
    Counters pending;  // this pass's growth, before routing
    double score = 0;  // CPU ns, decayed: what "busiest" ranks on
    uint64_t cpu_total = 0;
    uint64_t last_active_ns = 0;
    uint32_t processes = 0;
    bool top = false;
    Gauges gauges;                        // this pass's live processes
    uint64_t oldest_start_ns = kNoStart;  // likewise

    void hold(const Gauges& held, uint64_t start_ns) {
      gauges.add(held);
      if (start_ns < oldest_start_ns) oldest_start_ns = start_ns;
    }
  };
  // An instance in no group: no rule matched it nor an ancestor.
  static constexpr uint32_t kNoGroup = UINT32_MAX;
  // Not matched, its group to be found through its parent after the pass.
  static constexpr uint32_t kAwaiting = UINT32_MAX - 1;
  struct Instance {
    int32_t pid = 0;
    int32_t parent = 0;
    uint32_t group = 0;
    // Where the start lies, narrowed by every pass that saw the instance: a
    // pass only bounds its clock reading, so each gives an interval.
    uint64_t start_lo_ns = 0, start_hi_ns = 0;
    uint64_t last_seen_ns = 0;
    Counters last;
    std::array<char, 128> name{};
  };

  uint32_t find_group(const tavo_task_sample& record, uint64_t start_lo_ns, uint64_t start_hi_ns,
                      int32_t* parent, bool ended = false);
  uint32_t group_through_parents(size_t index);
  // Lands an exited process's final growth in its group's pending counters;
  // the instance it ends is forgotten.
  void add_exit(const tavo_task_sample& record, uint64_t clock_ns);
  void choose_top();
  void drop_quiet(uint64_t clock_ns);
  void build_series();

  GroupTableConfig config_;
  GroupResolver& resolver_;
  std::vector<GroupState> groups_;
  std::map<std::string, uint32_t, std::less<>> index_;
  std::vector<Instance> instances_, next_;
  std::vector<uint32_t> order_;
  struct Awaiting {
    size_t index;
    Counters grew;
    Gauges held;
    uint64_t start_ns;
  };
  std::vector<Awaiting> awaiting_;
  std::vector<size_t> chain_;
  std::vector<SeriesView> series_;
  GroupState other_;
  bool other_used_ = false;
  bool energy_seen_ = false;
  bool gpu_seen_ = false;
  bool have_clock_ = false;
  uint64_t last_clock_ns_ = 0;
  std::string key_;
};

}  // namespace tavo::cli::exporter

#endif
