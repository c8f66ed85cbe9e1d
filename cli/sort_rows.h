// Ordering of the rows of one report.
#ifndef TAVO_CLI_SORT_ROWS_H
#define TAVO_CLI_SORT_ROWS_H

#include <cstddef>
#include <span>

#include "rates.h"

namespace tavo::cli {

// Puts the first `top` rows in order of column kColumns[sort_column] (all of them
// when `top` is 0 or not below the count) and returns how many to print.
// Rates sort highest first, rows without rates after every row with them;
// pid and text columns sort upward; ties go by pid. Sorts in place,
// allocating nothing.
size_t sort_rows(std::span<Row> rows, size_t sort_column, size_t top);

}  // namespace tavo::cli

#endif
