// --summary: each process's averages over the run, as pidstat's "Average:"
// lines. A pid that another process takes over starts an entry of its own.
#ifndef TAVO_CLI_RUN_SUMMARY_H
#define TAVO_CLI_RUN_SUMMARY_H

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "rates.h"

namespace tavo::cli {

class RunSummary {
 public:
  // Adds the rows of one report over `elapsed_s`: rates known add their
  // growth and the interval; a row of a new process (or reused pid) starts
  // a new entry. Names are copied.
  void add(std::span<const Row> rows, double elapsed_s);

  // One row per entry, in the order first seen: rates are the growth over
  // the time the entry had rates, unknown when it never had any. The rows
  // borrow from the summary. `seconds` (if given) gets each row's time.
  void rows(std::vector<Row>& out, std::vector<double>* seconds = nullptr) const;

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    Row row;  // the latest row; its views point into the strings below
    std::string name, user, command;
    Rates growth;  // rate x seconds
    double seconds = 0;
  };
  std::vector<Entry> entries_;
  std::unordered_map<int32_t, size_t> current_;  // pid: its entry now
};

}  // namespace tavo::cli

#endif
