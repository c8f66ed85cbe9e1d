// The -u and -C filters over the rows of a report.
#ifndef TAVO_CLI_ROW_FILTER_H
#define TAVO_CLI_ROW_FILTER_H

#include <regex.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "options.h"
#include "rates.h"

namespace tavo::cli {

class RowFilter {
 public:
  // The pattern was checked by the parser; ok() tells if it compiled here.
  explicit RowFilter(const Options& opt);
  ~RowFilter();
  RowFilter(const RowFilter&) = delete;
  RowFilter& operator=(const RowFilter&) = delete;

  bool ok() const { return ok_; }
  // Rows needs their owner filled first when filtering by user.
  bool keeps(const Row& r) const;
  // Moves the rows kept to the front, in order; returns how many.
  size_t apply(std::span<Row> rows) const;

 private:
  // A name is at most a record's 127 bytes.
  static constexpr size_t kMaxNameBytes = 128;
  bool matches(std::string_view text) const;

  bool by_user_ = false;
  uint32_t uid_ = 0;
  bool by_name_ = false;
  regex_t regex_{};
  bool ok_ = true;
};

// -a: moves the rows with any rate shown by `groups` above zero to the
// front, in order; returns how many. Rows without rates are not active, nor
// are gauges (memory, threads) a sign of activity.
size_t keep_active(std::span<Row> rows, uint64_t groups);

}  // namespace tavo::cli

#endif
