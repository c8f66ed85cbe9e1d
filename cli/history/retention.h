// --keep: what a history file holds is bounded by age or size, and old
// chunks are thinned to coarser passes (see doc/history-format.md): past a
// day to 10 s, past a week to 1 min, into FILE.thin beside the data. The
// chunks thinned or dropped are punched out of the data file, so that what
// stays at full resolution is never rewritten.
#ifndef TAVO_CLI_HISTORY_RETENTION_H
#define TAVO_CLI_HISTORY_RETENTION_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "history/history_reader.h"
#include "history/history_writer.h"

namespace tavo::cli::history {

struct RetentionTiers {
  uint64_t full_ns = 86400ull * 1000000000ull;       // kept as recorded
  uint64_t first_ns = 7 * 86400ull * 1000000000ull;  // at first_step_ns
  uint64_t first_step_ns = 10ull * 1000000000ull;
  uint64_t second_step_ns = 60ull * 1000000000ull;  // beyond first_ns
  // The thinned file is rewritten at most once this much more of it is due
  // for the coarser step: it holds weeks, rewritten every minute it would
  // cost more than the recording.
  uint64_t batch_ns = 3600ull * 1000000000ull;
};

class Retention {
 public:
  Retention(uint64_t keep_age_ns, uint64_t keep_bytes, RetentionTiers tiers = {})
      : age_ns_(keep_age_ns), bytes_(keep_bytes), tiers_(tiers) {}
  bool active() const { return age_ns_ != 0 || bytes_ != 0; }
  // After a chunk was written; ages count back from the newest pass. False
  // with `error` when a step failed: the files then hold everything they
  // held (some of it perhaps twice, which readers resolve).
  bool apply(HistoryWriter& writer, std::string* error);

 private:
  bool rewrite_thin(const std::string& thin, uint64_t now, uint64_t main_bytes, std::string* error);
  uint64_t age_ns_, bytes_;
  RetentionTiers tiers_;
};

// Passes thinned to `step_ns`: of each step the last pass, carrying as
// exited samples the last sample of every instance seen in the step but not
// in that pass. Chunks are given in time order; a step may span several,
// but one that a chunk boundary cuts when the data file is thinned (its
// chunks go whole) keeps a pass on each side.
class Thinner {
 public:
  // Only passes ending in [cutoff, limit) are taken.
  Thinner(uint64_t step_ns, uint64_t cutoff_unix_ns, uint64_t limit_unix_ns, HistoryWriter& out)
      : step_ns_(step_ns), cutoff_(cutoff_unix_ns), limit_(limit_unix_ns), out_(out) {}
  // False with `error` when the output fails; a damaged chunk is said and
  // left out.
  bool add(int fd, const ChunkEntry& e, std::string_view name, std::string* error);
  bool finish(std::string* error);

 private:
  struct Owned {
    tavo_task_sample record;
    uint32_t uid;
    bool uid_known;
    std::string user, command, comm;
    std::array<uint64_t, 1 + kNetTotalsColumns> ext;  // tool_extension_columns()
  };
  Owned own(const RecordedPass& p, size_t i, bool exited) const;
  bool write_held(std::string* error);

  uint64_t step_ns_, cutoff_, limit_;
  HistoryWriter& out_;
  bool have_ = false;
  uint64_t held_unix_ = 0;
  RecordedPass held_;
  std::vector<Owned> held_own_;  // held_'s records and descriptions
  std::vector<Owned> held_exited_;
  std::map<int32_t, Owned> carried_;  // seen in the step, maybe not in its last pass
  bool held_sources_known_ = false;
  std::string held_sources_[4];
};

}  // namespace tavo::cli::history

#endif
