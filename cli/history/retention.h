// --keep: what a history file holds is bounded by age or size. Chunks past
// a day are thinned to 10 s passes, past a week to 1 min, into a file beside
// the data (FILE.thin); the data file's old chunks are then punched out, so
// that what stays at full resolution is never rewritten.
#ifndef TAVO_CLI_HISTORY_RETENTION_H
#define TAVO_CLI_HISTORY_RETENTION_H

#include <cstdint>
#include <string>

#include "history/history_writer.h"

namespace tavo::cli::history {

class Retention {
 public:
  Retention(uint64_t keep_age_ns, uint64_t keep_bytes) : age_ns_(keep_age_ns), bytes_(keep_bytes) {}
  // After a chunk was written. False with `error` when a step failed; the
  // files then hold what they held before that step.
  bool apply(HistoryWriter& writer, std::string* error);

 private:
  uint64_t age_ns_, bytes_;
};

}  // namespace tavo::cli::history

#endif
