// Rows of one report from the two passes and their difference.
#ifndef TAVO_CLI_BUILD_ROWS_H
#define TAVO_CLI_BUILD_ROWS_H

#include <vector>

#include "net_totals.h"
#include "rates.h"
#include "tavosample.h"

namespace tavo::cli {

// One row per record of `delta` (the difference of `now` against `before`,
// which pairs index for index with `now`). `rows` is cleared and refilled;
// it reallocates only when a report has more processes than any before.
// With `totals`, network rates come from each process's traffic summed over
// all its sockets rather than from its busiest socket.
void build_rows(const tavo_samples& now, const tavo_samples& before, const tavo_samples& delta,
                const IntervalInfo& info, std::vector<Row>& rows,
                const NetTotals* totals = nullptr);

}  // namespace tavo::cli

#endif
