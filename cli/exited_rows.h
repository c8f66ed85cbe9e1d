// Rows for the processes that exited within a report's interval: their
// final growth (tavo_samples_exited_delta), so that a report's rows add up
// to what was spent in it, short-lived processes included.
#ifndef TAVO_CLI_EXITED_ROWS_H
#define TAVO_CLI_EXITED_ROWS_H

#include <cstddef>
#include <span>
#include <vector>

#include "rates.h"
#include "tavosample.h"

namespace tavo::cli {

class ExitedRows {
 public:
  // Appends one row per record of `exited`, named by the record (the
  // executable's file name: its command name can no longer be read), owned
  // by whoever owned its pid in the previous report's live rows.
  void append(const tavo_samples& exited, const IntervalInfo& info, bool energy,
              std::vector<Row>& rows);
  // Keeps the owners of a report's live rows (in pid order, before any
  // filter) for the exits of the next.
  void keep_owners(std::span<const Row> live);

 private:
  struct Owner {
    int32_t pid;
    uint32_t uid;
  };
  std::vector<Owner> owners_;
};

// Folds the exited rows among `rows` (after the live ones) that share a name
// and an owner into one row with their count and summed rates; returns the
// rows left, live ones unmoved.
size_t fold_exited(std::span<Row> rows);

}  // namespace tavo::cli

#endif
